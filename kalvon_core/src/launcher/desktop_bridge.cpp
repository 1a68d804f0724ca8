// The desktop bridge: what the page in the native window may ask of the
// system. Every failure reaches the page as one Polish sentence; a dialog
// method without a window, a missing file and a cancelled dialog are no
// failures and answer null.
//
// save_url, the download of every file the own server prepares:
//  1. only a path on the own server ("/...", not "//...") is fetched;
//  2. the answer's head is read first: an error answer gives its `detail`,
//     no answer at all "Program nie odpowiada...";
//  3. the suggested name comes from Content-Disposition (filename* before
//     filename), else from the path, else "plik", never with folder parts;
//  4. while the save dialog is open in Downloads, the body goes to a file of
//     its own in the support folder, in 1 MiB pieces, never whole in memory:
//     the server cuts an answer that nobody reads, and a user may take
//     minutes to choose; cancelled, the download is cut off and its file
//     removed;
//  5. the whole file then takes the chosen place at once (a rename, or a
//     copy beside it renamed over it): a failed or cut-off download never
//     harms the file the user chose to replace, and leaves nothing behind.
#include "launcher/desktop_bridge.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "kalvon_core/errors.hpp"
#include "kalvon_core/file_ops.hpp"
#include "kalvon_core/store.hpp"
#include "kalvon_core/utf8_paths.hpp"
#include "launcher/desktop_state.hpp"
#include "launcher/lokalny_klient.hpp"
#include "platform/platform.hpp"
#include "tekst.hpp"

namespace fs = std::filesystem;

namespace kalvon_core::desktop_shell {
namespace {

constexpr std::size_t KAWALEK = 1 << 20;
constexpr std::chrono::seconds CZAS_POBIERANIA{300};
// An error answer of the own server is a short JSON object.
constexpr std::size_t BLAD_MAKS = 1 << 20;

const std::string NIE_ODPOWIADA = "Program nie odpowiada. Spróbuj jeszcze raz za chwilę.";
const std::string NIE_PRZYGOTOWANO = "Nie udało się przygotować pliku. Spróbuj jeszcze raz.";
const std::string NIEZNANA_FUNKCJA =
    "Program nie zna tej funkcji okna — zamknij program całkowicie, uruchom go ponownie i odśwież okno.";
const std::string ZLE_ARGUMENTY =
    "Okno wysłało polecenie, którego program nie umie przyjąć — odśwież okno (Ctrl+R) i spróbuj ponownie.";
const std::string NIEPRZEWIDZIANY =
    "Coś poszło nie tak przy wykonywaniu tej operacji — spróbuj ponownie, a jeśli to się powtarza, napisz do "
    "nas i dołącz plik dziennika.";

// A folder of the data folder, as the launcher's own product names it: the
// window may show a copy's server that runs in another process, where this
// process has loaded no application.
fs::path folder_danych(std::string_view podfolder) { return utf8_path(produkt().data_dir()) / utf8_path(podfolder); }

// The chosen path: the text itself or the first path of a list.
std::optional<std::string> pierwsza_sciezka(const WynikOkna& wynik) {
  if (const auto* jedna = std::get_if<std::string>(&wynik)) {
    if (!jedna->empty()) return *jedna;
  } else if (const auto* lista = std::get_if<std::vector<std::string>>(&wynik)) {
    if (!lista->empty() && !lista->front().empty()) return lista->front();
  }
  return std::nullopt;
}

std::optional<std::string> okno_zapisu(OknoDialogow& okno, const std::string& nazwa) {
  return pierwsza_sciezka(okno.create_file_dialog({RodzajOkna::SAVE, nazwa, folder_pobranych(), {}, false}));
}

// `bajty` as UTF-8, every undecodable sequence as the replacement character.
std::string jako_utf8(std::string_view bajty) {
  std::string wynik;
  for_each_utf8_char(bajty, [&wynik](char32_t znak, std::string_view jego_bajty) {
    if (znak == NOT_UTF8) wynik += "\xEF\xBF\xBD";
    else wynik += jego_bajty;
  });
  return wynik;
}

// "%XX" as the byte XX; the bytes read as UTF-8.
std::string odkoduj_jako_utf8(std::string_view tekst) { return jako_utf8(percent_decode(tekst)); }

// The position in `tekst` of the first character from `i` on that is no
// white space.
std::size_t za_bialymi(std::string_view tekst, std::size_t i) {
  return std::min(tekst.find_first_not_of(BIALE_ZNAKI, i), tekst.size());
}

// True when `tekst` at `i` begins with `wzor`, letter case aside.
bool zaczyna_sie(std::string_view tekst, std::size_t i, std::string_view wzor) {
  return tekst.size() - i >= wzor.size() && rowne_bez_wielkosci(tekst.substr(i, wzor.size()), wzor);
}

// The value of the first `filename` parameter of one form, anywhere in the
// header, letter case aside: the extended form `filename*=UTF-8''value`
// (up to ";" or the end, at least one character) or the quoted form
// `filename="value"` (possibly empty); white space may surround "=".
std::optional<std::string> parametr(std::string_view naglowek, bool rozszerzony) {
  for (std::size_t i = 0; i < naglowek.size(); ++i) {
    if (!zaczyna_sie(naglowek, i, "filename")) continue;
    std::size_t j = i + 8;
    if (rozszerzony) {
      if (j >= naglowek.size() || naglowek[j] != '*') continue;
      ++j;
    }
    j = za_bialymi(naglowek, j);
    if (j >= naglowek.size() || naglowek[j] != '=') continue;
    j = za_bialymi(naglowek, j + 1);
    if (rozszerzony) {
      if (!zaczyna_sie(naglowek, j, "UTF-8''")) continue;
      j += 7;
      const std::size_t koniec = std::min(naglowek.find(';', j), naglowek.size());
      if (koniec == j) continue;
      return std::string(naglowek.substr(j, koniec - j));
    }
    if (j >= naglowek.size() || naglowek[j] != '"') continue;
    const std::size_t koniec = naglowek.find('"', j + 1);
    if (koniec == std::string_view::npos) continue;
    return std::string(naglowek.substr(j + 1, koniec - j - 1));
  }
  return std::nullopt;
}

// The file name a Content-Disposition header carries: the extended UTF-8
// form first, the quoted form after it; empty when neither is there.
std::string nazwa_z_naglowka(const std::string& naglowek) {
  std::optional<std::string> wartosc = parametr(naglowek, true);
  if (!wartosc) wartosc = parametr(naglowek, false);
  return wartosc ? odkoduj_jako_utf8(przytnij(*wartosc)) : "";
}

// The last part of the address's path: "/api/zgloszenie?x=1" → "zgloszenie".
std::string nazwa_z_adresu(std::string_view href) {
  std::string_view sciezka_adresu = href.substr(0, href.find('?'));
  while (!sciezka_adresu.empty() && sciezka_adresu.back() == '/') sciezka_adresu.remove_suffix(1);
  return odkoduj_jako_utf8(sciezka_adresu.substr(sciezka_adresu.rfind('/') + 1));
}

// A suggested name can never point into another folder.
std::string bez_folderow(std::string nazwa) {
  std::replace(nazwa.begin(), nazwa.end(), '\\', '/');
  nazwa = nazwa.substr(nazwa.rfind('/') + 1);
  return nazwa.empty() ? "plik" : nazwa;
}

[[noreturn]] void blad_pliku(const char* co, const fs::path& plik) {
  throw fs::filesystem_error(co, plik, std::error_code(errno, std::generic_category()));
}

// A name for a file that is not whole yet: hidden, and random, so that two
// saves never share one.
fs::path nazwa_tymczasowa() {
  static thread_local std::mt19937_64 los{std::random_device{}()};
  return utf8_path(fmt::format(".{}-{:016x}.zapis", produkt().slug, los()));
}

// Whether `nazwa` is one that nazwa_tymczasowa() gives.
bool jest_tymczasowa(std::string_view nazwa) {
  const std::string poczatek = "." + produkt().slug + "-";
  return nazwa.size() == poczatek.size() + 16 + 6 && nazwa.starts_with(poczatek) && nazwa.ends_with(".zapis");
}

fs::path folder_pobieranych() { return utf8_path(support_dir()) / "pobierane"; }

// A new file for writing, never one that exists.
std::FILE* utworz_do_zapisu(const fs::path& plik) {
  std::FILE* f = platform::create_new_file(plik);
  if (!f) blad_pliku("fopen", plik);
  return f;
}

// Writes a new file beside `cel` with `pisz`, flushes it to the disk and
// renames it over `cel`, so that `cel` changes only when the new file is
// whole, a power cut included. The new file is removed when anything fails.
void podmien(const fs::path& cel, const std::function<void(const fs::path&)>& pisz) {
  const fs::path obok = cel.parent_path() / nazwa_tymczasowa();
  try {
    pisz(obok);
    file_ops::sync(obok);
    file_ops::rename(obok, cel);
  } catch (...) {
    std::error_code blad;
    file_ops::remove(obok, blad);
    throw;
  }
}

// The body of an answer, written by a thread of its own to a file of its
// own in the support folder from the moment the answer's head is in. The
// object owns the thread and the file: when it goes away the download is
// cut off, the thread joined and the file removed, unless it was taken.
class Pobieranie {
 public:
  // `przerwanie` is what cut off `odpowiedz` from outside, if anything.
  Pobieranie(std::unique_ptr<lokalny_klient::ResponseStream> odpowiedz, const lokalny_klient::Przerwanie& przerwanie)
      : odpowiedz_(std::move(odpowiedz)), przerwanie_(przerwanie), folder_(folder_pobieranych()) {
    fs::create_directories(folder_);
    plik_ = folder_ / nazwa_tymczasowa();
    std::FILE* f = utworz_do_zapisu(plik_);
    watek_ = std::thread([this, f] { pobieraj(f); });
  }
  ~Pobieranie() {
    if (watek_.joinable()) {
      odpowiedz_->interrupt();
      watek_.join();
    }
    std::error_code blad;
    if (!oddany_) file_ops::remove(plik_, blad);
  }
  Pobieranie(const Pobieranie&) = delete;
  Pobieranie& operator=(const Pobieranie&) = delete;

  // Waits for the whole body and puts it in the place of `cel` at once. A
  // body that does not come whole is BladMostu; a file that cannot be
  // written, a filesystem_error naming the file or the chosen place.
  void przenies(const fs::path& cel) {
    watek_.join();
    if (blad_) std::rethrow_exception(blad_);
    // On one disk a rename is enough; elsewhere a copy beside `cel` is
    // renamed over it. Either way the file is on the disk first, so that a
    // power cut cannot leave an empty file in the place of the user's.
    file_ops::sync(plik_);
    std::error_code blad;
    file_ops::rename(plik_, cel, blad);
    oddany_ = !blad;
    if (!blad) return;
    try {
      podmien(cel, [this](const fs::path& obok) { platform::copy_file_as_is(plik_, obok); });
    } catch (const fs::filesystem_error& e) {
      throw fs::filesystem_error(e.what(), cel, e.code());
    }
  }

 private:
  void pobieraj(std::FILE* f) {
    try {
      std::vector<char> bufor(KAWALEK);
      for (;;) {
        std::size_t n = 0;
        try {
          n = odpowiedz_->read(bufor.data(), bufor.size());
        } catch (const std::exception&) {
          // Cut off half way: the server ended, or the download was.
          throw BladMostu(NIE_ODPOWIADA);
        }
        if (n == 0) break;
        if (std::fwrite(bufor.data(), 1, n, f) != n) blad_pliku("fwrite", plik_);
      }
      // A body that ends with its connection looks whole when it was cut.
      if (przerwanie_.przerwane()) throw BladMostu(NIE_ODPOWIADA);
      const int zamkniecie = std::fclose(f);
      f = nullptr;
      if (zamkniecie != 0) blad_pliku("fclose", plik_);
    } catch (...) {
      if (f) std::fclose(f);
      blad_ = std::current_exception();
    }
  }

  std::unique_ptr<lokalny_klient::ResponseStream> odpowiedz_;
  const lokalny_klient::Przerwanie& przerwanie_;
  fs::path folder_;
  fs::path plik_;
  std::exception_ptr blad_;  // written by the thread, read after it is joined
  bool oddany_ = false;
  std::thread watek_;
};

// The scheme of an address in lower case, "" when it has none.
std::string schemat_adresu(std::string_view adres) {
  const auto dwukropek = adres.find(':');
  if (dwukropek == std::string_view::npos || dwukropek == 0) return "";
  std::string schemat(adres.substr(0, dwukropek));
  for (char& c : schemat) {
    const auto bajt = static_cast<unsigned char>(c);
    if (!std::isalnum(bajt) && c != '+' && c != '-' && c != '.') return "";
  }
  return ascii_lower(schemat);
}

// Only addresses for a browser or a mail program are handed to the system's
// opener: for any other scheme (file:, smb:, a program's own protocol) it
// would open or run whatever the address names.
bool adres_dla_przegladarki(std::string_view adres) {
  const std::string schemat = schemat_adresu(adres);
  return schemat == "http" || schemat == "https" || schemat == "mailto";
}

std::vector<std::string> filtry(const json& patterns) {
  std::vector<std::string> wynik;
  if (patterns.is_array())
    for (const auto& wzor : patterns) wynik.push_back(wzor.get<std::string>());
  return wynik;
}

json jako_json(const std::optional<std::string>& wartosc) { return wartosc ? json(*wartosc) : json(nullptr); }

// --- Checking what the page sends.

struct ZleWywolanie {};
struct NieznanaFunkcja {};

class Argumenty {
 public:
  Argumenty(const json& args, std::size_t najwiecej) : args_(args.is_null() ? json::array() : args) {
    if (!args_.is_array() || args_.size() > najwiecej) throw ZleWywolanie{};
  }
  // Argument `i` as text; absent or null gives `domyslny` when there is one.
  std::string tekst(std::size_t i, std::optional<std::string> domyslny = std::nullopt) const {
    if (i >= args_.size() || args_[i].is_null()) {
      if (!domyslny) throw ZleWywolanie{};
      return *domyslny;
    }
    if (!args_[i].is_string()) throw ZleWywolanie{};
    return args_[i].get<std::string>();
  }
  // Argument `i` as it came (null when absent).
  json wartosc(std::size_t i) const { return i < args_.size() ? args_[i] : json(nullptr); }
  // File-type filters: absent, null, or a list of texts.
  json wzory(std::size_t i) const {
    const json w = wartosc(i);
    if (w.is_null()) return w;
    if (!w.is_array()) throw ZleWywolanie{};
    for (const auto& wzor : w)
      if (!wzor.is_string()) throw ZleWywolanie{};
    return w;
  }

 private:
  json args_;
};

json wykonaj(const Api& api, const std::string& method, const json& args) {
  if (method == "app_info") {
    Argumenty(args, 0);
    return api.app_info();
  }
  if (method == "open_external") return api.open_external(Argumenty(args, 1).tekst(0));
  if (method == "save_output") {
    const Argumenty a(args, 2);
    return jako_json(api.save_output(a.tekst(0), a.tekst(1, "output")));
  }
  if (method == "save_url") return jako_json(api.save_url(Argumenty(args, 1).wartosc(0)));
  if (method == "reveal") return api.reveal(Argumenty(args, 1).tekst(0, ""));
  if (method == "pick_folder") {
    Argumenty(args, 0);
    return jako_json(api.pick_folder());
  }
  if (method == "pick_file") return jako_json(api.pick_file(Argumenty(args, 1).wzory(0)));
  if (method == "pick_files") return json(api.pick_files(Argumenty(args, 1).wzory(0)));
  if (method == "save_path") return jako_json(api.save_path(Argumenty(args, 1).tekst(0, "wynik.pdf")));
  throw NieznanaFunkcja{};
}

}  // namespace

void usun_porzucone_pobrania() {
  try {
    std::error_code ec;
    for (const auto& wpis : fs::directory_iterator(folder_pobieranych(), ec)) {
      std::error_code ignored;
      if (jest_tymczasowa(utf8_text(wpis.path().filename())) && wpis.is_regular_file(ignored))
        fs::remove(wpis.path(), ignored);
    }
  } catch (const std::exception&) {
    // Housekeeping: what stays goes at the next start.
  }
}

std::string folder_pobranych() {
  const fs::path pobrane = utf8_path(platform::home_dir()) / "Downloads";
  std::error_code blad;
  return fs::is_directory(pobrane, blad) ? utf8_text(pobrane) : "";
}

RodzajOkna _dialog_kind(const std::string& kind) {
  if (kind == "SAVE") return RodzajOkna::SAVE;
  if (kind == "OPEN") return RodzajOkna::OPEN;
  if (kind == "FOLDER") return RodzajOkna::FOLDER;
  throw std::invalid_argument("unknown dialog kind: " + kind);
}

std::string _tresc_bledu_http(std::string_view body) {
  const json odpowiedz = parse_untrusted(jako_utf8(body));
  if (odpowiedz.is_object()) {
    const auto detail = odpowiedz.find("detail");
    if (detail != odpowiedz.end() && detail->is_string() && !przytnij(detail->get_ref<const std::string&>()).empty())
      return detail->get<std::string>();
  }
  return NIE_PRZYGOTOWANO;
}

std::string _blad_zapisu(const std::exception& e, const std::string& dst) {
  std::string rada = errors::rada_dla_systemu_plikow(e);
  if (!rada.empty()) return rada;
  return fmt::format("Nie udało się zapisać pliku „{}”. Wybierz inne miejsce.", utf8_text(utf8_path(dst).filename()));
}

Api::Api() : przerwanie_(std::make_unique<lokalny_klient::Przerwanie>()) {}
Api::~Api() = default;

void Api::przerwij_pobierania() { przerwanie_->przerwij(); }

json Api::app_info() const {
  json info = json::object();
  info["version"] = local_version();
  info["data_dir"] = produkt().env("DATA");
  info["platform"] = platform::system_id();
  info["desktop"] = true;
  info["product"] = produkt().slug;
  info["name"] = produkt().name;
  return info;
}

bool Api::open_external(const std::string& target) const {
  const std::string adres = target.starts_with('/') ? url() + target : target;
  if (adres_dla_przegladarki(adres)) {
    platform::current().open_in_browser(adres);
  } else if (const std::string schemat = schemat_adresu(adres); !schemat.empty()) {
    _log(fmt::format("Okno poprosiło o otwarcie adresu „{}:”, który nie jest adresem strony — nie otwieram go.",
                     schemat));
  } else {
    _log("Okno poprosiło o otwarcie czegoś, co nie jest adresem strony — nie otwieram tego.");
  }
  return true;
}

std::optional<std::string> Api::save_output(const std::string& name, const std::string& kind) const {
  const std::string nazwa = store::sama_nazwa(name);
  const fs::path zrodlo = folder_danych(kind == "backups" ? "backups" : "output") / utf8_path(nazwa);
  std::error_code blad;
  if (!fs::is_regular_file(zrodlo, blad) || !_window) return std::nullopt;
  const std::optional<std::string> cel = okno_zapisu(*_window, nazwa);
  if (!cel) return std::nullopt;
  try {
    podmien(utf8_path(*cel), [&zrodlo](const fs::path& obok) { platform::copy_file_as_is(zrodlo, obok); });
  } catch (const fs::filesystem_error& e) {
    // The advice must name the chosen place, not the source.
    throw BladMostu(_blad_zapisu(fs::filesystem_error(e.what(), utf8_path(*cel), e.code()), *cel));
  }
  return cel;
}

std::optional<std::string> Api::save_url(const json& href) const {
  if (!href.is_string() || !_window) return std::nullopt;
  const std::string& adres = href.get_ref<const std::string&>();
  if (!adres.starts_with('/') || adres.starts_with("//")) return std::nullopt;

  auto odpowiedz = lokalny_klient::zapytaj(stan().PORT, "GET", adres, {}, CZAS_POBIERANIA, przerwanie_.get());
  if (!odpowiedz) throw BladMostu(NIE_ODPOWIADA);
  if (odpowiedz->status() >= 400) {
    std::string tresc;
    try {
      tresc = odpowiedz->rest(BLAD_MAKS);
    } catch (const std::exception&) {
      // What arrived is all there is to go by.
    }
    throw BladMostu(_tresc_bledu_http(tresc));
  }

  std::string nazwa = nazwa_z_naglowka(odpowiedz->header("Content-Disposition"));
  if (nazwa.empty()) nazwa = nazwa_z_adresu(adres);
  std::optional<Pobieranie> pobieranie;
  try {
    pobieranie.emplace(std::move(odpowiedz), *przerwanie_);
  } catch (const fs::filesystem_error& e) {
    throw BladMostu(_blad_zapisu(e, utf8_text(e.path1())));
  }
  const std::optional<std::string> cel = okno_zapisu(*_window, bez_folderow(nazwa));
  if (!cel) return std::nullopt;
  try {
    pobieranie->przenies(utf8_path(*cel));
  } catch (const fs::filesystem_error& e) {
    throw BladMostu(_blad_zapisu(e, *cel));
  }
  return cel;
}

bool Api::reveal(const std::string& path) const {
  try {
    const fs::path folder = path.empty() ? folder_danych("output") : utf8_path(path);
    // Only folders are shown: for a file, the system's opener would open or
    // even run it. An absolute path never reads as an option of the opener.
    // A network or device path is refused before it is even tested: on
    // Windows the test alone connects to the host it names.
    if (this_system == System::Windows && platform::network_or_device_path(path)) return false;
    std::error_code blad;
    if (!fs::is_directory(folder, blad)) return false;
    return platform::current().show_folder(utf8_text(fs::absolute(folder)));
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> Api::pick_folder() const {
  if (!_window) return std::nullopt;
  return pierwsza_sciezka(_window->create_file_dialog({RodzajOkna::FOLDER, "", "", {}, false}));
}

std::optional<std::string> Api::pick_file(const json& patterns) const {
  if (!_window) return std::nullopt;
  return pierwsza_sciezka(_window->create_file_dialog({RodzajOkna::OPEN, "", "", filtry(patterns), false}));
}

std::vector<std::string> Api::pick_files(const json& patterns) const {
  if (!_window) return {};
  const WynikOkna wynik = _window->create_file_dialog({RodzajOkna::OPEN, "", "", filtry(patterns), true});
  if (const auto* lista = std::get_if<std::vector<std::string>>(&wynik)) return *lista;
  if (const auto* jedna = std::get_if<std::string>(&wynik); jedna && !jedna->empty()) return {*jedna};
  return {};
}

std::optional<std::string> Api::save_path(const std::string& filename) const {
  if (!_window) return std::nullopt;
  return okno_zapisu(*_window, utf8_text(utf8_path(filename).filename()));
}

WynikMostu wywolaj(const Api& api, const std::string& method, const json& args) {
  try {
    return {true, wykonaj(api, method, args), ""};
  } catch (const BladMostu& e) {
    return {false, nullptr, e.what()};
  } catch (const ZleWywolanie&) {
    return {false, nullptr, ZLE_ARGUMENTY};
  } catch (const NieznanaFunkcja&) {
    return {false, nullptr, NIEZNANA_FUNKCJA};
  } catch (...) {
    _log(fmt::format("Funkcja okna {} nie powiodła się: {}", method, opisz_blad(std::current_exception())));
    return {false, nullptr, NIEPRZEWIDZIANY};
  }
}

}  // namespace kalvon_core::desktop_shell
