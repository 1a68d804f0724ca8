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
//  4. the save dialog opens in Downloads; cancelled, the body stays unread;
//  5. the body goes to the chosen file in 1 MiB pieces, never whole in
//     memory; a failed copy leaves no partial file behind.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include <fmt/format.h>
#include <utf8proc.h>

#include "kalvon_core/desktop_shell.hpp"
#include "kalvon_core/errors.hpp"
#include "kalvon_core/store.hpp"
#include "lokalny_klient.hpp"
#include "platform/platform.hpp"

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

fs::path sciezka(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string tekst(const fs::path& path) {
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

// A folder of the data folder, as the launcher's own product names it: the
// window may show a copy's server that runs in another process, where this
// process has loaded no application.
fs::path folder_danych(const char* podfolder) { return sciezka(produkt().data_dir()) / podfolder; }

// Save dialogs open in the user's Downloads folder when there is one.
std::string folder_pobranych() {
  const fs::path pobrane = sciezka(platform::home_dir()) / "Downloads";
  std::error_code blad;
  return fs::is_directory(pobrane, blad) ? tekst(pobrane) : "";
}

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
  return pierwsza_sciezka(okno.create_file_dialog({_dialog_kind("SAVE"), nazwa, folder_pobranych(), {}, false}));
}

// `bajty` as UTF-8, every undecodable sequence as the replacement character.
std::string jako_utf8(std::string_view bajty) {
  std::string wynik;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bajty.data());
  std::size_t i = 0;
  while (i < bajty.size()) {
    utf8proc_int32_t znak = 0;
    const auto dlugosc = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(bajty.size() - i), &znak);
    if (dlugosc <= 0) {
      wynik += "\xEF\xBF\xBD";
      ++i;
    } else {
      wynik.append(bajty.substr(i, static_cast<std::size_t>(dlugosc)));
      i += static_cast<std::size_t>(dlugosc);
    }
  }
  return wynik;
}

int cyfra_szesnastkowa(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" as the byte XX; the bytes read as UTF-8.
std::string odkoduj_procenty(std::string_view tekst) {
  std::string bajty;
  for (std::size_t i = 0; i < tekst.size(); ++i) {
    if (tekst[i] == '%' && i + 2 < tekst.size()) {
      const int a = cyfra_szesnastkowa(tekst[i + 1]);
      const int b = cyfra_szesnastkowa(tekst[i + 2]);
      if (a >= 0 && b >= 0) {
        bajty += static_cast<char>(a * 16 + b);
        i += 2;
        continue;
      }
    }
    bajty += tekst[i];
  }
  return jako_utf8(bajty);
}

std::string_view bez_bialych(std::string_view tekst) {
  constexpr std::string_view biale = " \t\r\n\f\v";
  const auto od = tekst.find_first_not_of(biale);
  if (od == std::string_view::npos) return {};
  return tekst.substr(od, tekst.find_last_not_of(biale) - od + 1);
}

bool bialy(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// True when `tekst` at `i` begins with `wzor`, letter case aside.
bool zaczyna_sie(std::string_view tekst, std::size_t i, std::string_view wzor) {
  if (tekst.size() - i < wzor.size()) return false;
  for (std::size_t k = 0; k < wzor.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(tekst[i + k])) != std::tolower(static_cast<unsigned char>(wzor[k])))
      return false;
  return true;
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
    while (j < naglowek.size() && bialy(naglowek[j])) ++j;
    if (j >= naglowek.size() || naglowek[j] != '=') continue;
    ++j;
    while (j < naglowek.size() && bialy(naglowek[j])) ++j;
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
  return wartosc ? odkoduj_procenty(bez_bialych(*wartosc)) : "";
}

// The last part of the address's path: "/api/zgloszenie?x=1" → "zgloszenie".
std::string nazwa_z_adresu(std::string_view href) {
  std::string_view sciezka_adresu = href.substr(0, href.find('?'));
  while (!sciezka_adresu.empty() && sciezka_adresu.back() == '/') sciezka_adresu.remove_suffix(1);
  return odkoduj_procenty(sciezka_adresu.substr(sciezka_adresu.rfind('/') + 1));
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

std::FILE* otworz_do_zapisu(const fs::path& plik) {
#ifdef _WIN32
  return _wfopen(plik.c_str(), L"wb");
#else
  return std::fopen(plik.c_str(), "wb");
#endif
}

// Copies the rest of `odpowiedz` into `cel`, creating or replacing it. A
// file that this copy created is removed when it fails: a partial file
// looks like a whole one. (A file the user chose to replace is left.)
void zapisz_tresc(lokalny_klient::Strumien& odpowiedz, const fs::path& cel) {
  std::error_code blad;
  const bool byl = fs::exists(fs::symlink_status(cel, blad));
  std::FILE* plik = otworz_do_zapisu(cel);
  if (!plik) blad_pliku("fopen", cel);
  try {
    std::vector<char> bufor(KAWALEK);
    for (;;) {
      std::size_t n = 0;
      try {
        n = odpowiedz.czytaj(bufor.data(), bufor.size());
      } catch (const std::system_error& e) {
        throw fs::filesystem_error(e.what(), cel, e.code());
      }
      if (n == 0) break;
      if (std::fwrite(bufor.data(), 1, n, plik) != n) blad_pliku("fwrite", cel);
    }
    const int zamkniecie = std::fclose(plik);
    plik = nullptr;
    if (zamkniecie != 0) blad_pliku("fclose", cel);
  } catch (...) {
    if (plik) std::fclose(plik);
    if (!byl) fs::remove(cel, blad);
    throw;
  }
}

// Only addresses for a browser or a mail program are handed to the system's
// opener: for any other scheme (file:, a program's own protocol) it would
// open or run whatever the address names.
bool adres_dla_przegladarki(std::string_view adres) {
  std::string schemat(adres.substr(0, adres.find(':')));
  if (schemat.size() == adres.size()) return false;
  std::transform(schemat.begin(), schemat.end(), schemat.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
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

RodzajOkna _dialog_kind(const std::string& kind) {
  if (kind == "SAVE") return RodzajOkna::SAVE;
  if (kind == "OPEN") return RodzajOkna::OPEN;
  if (kind == "FOLDER") return RodzajOkna::FOLDER;
  throw std::invalid_argument("unknown dialog kind: " + kind);
}

std::string _tresc_bledu_http(std::string_view body) {
  const json odpowiedz = json::parse(jako_utf8(body), nullptr, false);
  if (odpowiedz.is_object()) {
    const auto detail = odpowiedz.find("detail");
    if (detail != odpowiedz.end() && detail->is_string() && !bez_bialych(detail->get_ref<const std::string&>()).empty())
      return detail->get<std::string>();
  }
  return NIE_PRZYGOTOWANO;
}

std::string _blad_zapisu(const std::exception& e, const std::string& dst) {
  std::string rada = errors::rada_dla_systemu_plikow(e);
  if (!rada.empty()) return rada;
  return fmt::format("Nie udało się zapisać pliku „{}”. Wybierz inne miejsce.", tekst(sciezka(dst).filename()));
}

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
  if (adres_dla_przegladarki(adres)) platform::current().open_in_browser(adres);
  else _log("Okno poprosiło o otwarcie adresu, który nie jest adresem strony — nie otwieram go.");
  return true;
}

std::optional<std::string> Api::save_output(const std::string& name, const std::string& kind) const {
  const std::string nazwa = store::sama_nazwa(name);
  const fs::path zrodlo = folder_danych(kind == "backups" ? "backups" : "output") / sciezka(nazwa);
  std::error_code blad;
  if (!fs::is_regular_file(zrodlo, blad) || !_window) return std::nullopt;
  const std::optional<std::string> cel = okno_zapisu(*_window, nazwa);
  if (!cel) return std::nullopt;
  try {
    platform::copy_file_as_is(zrodlo, sciezka(*cel));
  } catch (const fs::filesystem_error& e) {
    // The advice must name the chosen place, not the source.
    throw BladMostu(_blad_zapisu(fs::filesystem_error(e.what(), sciezka(*cel), e.code()), *cel));
  }
  return cel;
}

std::optional<std::string> Api::save_url(const json& href) const {
  if (!href.is_string() || !_window) return std::nullopt;
  const std::string& adres = href.get_ref<const std::string&>();
  if (!adres.starts_with('/') || adres.starts_with("//")) return std::nullopt;

  const auto odpowiedz = lokalny_klient::zapytaj(stan().PORT, "GET", adres, {}, CZAS_POBIERANIA);
  if (!odpowiedz) throw BladMostu(NIE_ODPOWIADA);
  if (odpowiedz->status() >= 400) {
    std::string tresc;
    try {
      tresc = odpowiedz->reszta(BLAD_MAKS);
    } catch (const std::exception&) {
      // What arrived is all there is to go by.
    }
    throw BladMostu(_tresc_bledu_http(tresc));
  }

  std::string nazwa = nazwa_z_naglowka(odpowiedz->header("Content-Disposition"));
  if (nazwa.empty()) nazwa = nazwa_z_adresu(adres);
  const std::optional<std::string> cel = okno_zapisu(*_window, bez_folderow(nazwa));
  if (!cel) return std::nullopt;
  try {
    zapisz_tresc(*odpowiedz, sciezka(*cel));
  } catch (const fs::filesystem_error& e) {
    throw BladMostu(_blad_zapisu(e, *cel));
  }
  return cel;
}

bool Api::reveal(const std::string& path) const {
  try {
    const fs::path folder = path.empty() ? folder_danych("output") : sciezka(path);
    // Only folders are shown: for a file, the system's opener would open or
    // even run it. An absolute path never reads as an option of the opener.
    std::error_code blad;
    if (!fs::is_directory(folder, blad)) return false;
    return platform::current().show_folder(tekst(fs::absolute(folder)));
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> Api::pick_folder() const {
  if (!_window) return std::nullopt;
  return pierwsza_sciezka(_window->create_file_dialog({_dialog_kind("FOLDER"), "", "", {}, false}));
}

std::optional<std::string> Api::pick_file(const json& patterns) const {
  if (!_window) return std::nullopt;
  return pierwsza_sciezka(_window->create_file_dialog({_dialog_kind("OPEN"), "", "", filtry(patterns), false}));
}

std::vector<std::string> Api::pick_files(const json& patterns) const {
  if (!_window) return {};
  const WynikOkna wynik = _window->create_file_dialog({_dialog_kind("OPEN"), "", "", filtry(patterns), true});
  if (const auto* lista = std::get_if<std::vector<std::string>>(&wynik)) return *lista;
  if (const auto* jedna = std::get_if<std::string>(&wynik); jedna && !jedna->empty()) return {*jedna};
  return {};
}

std::optional<std::string> Api::save_path(const std::string& filename) const {
  if (!_window) return std::nullopt;
  return okno_zapisu(*_window, tekst(sciezka(filename).filename()));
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
