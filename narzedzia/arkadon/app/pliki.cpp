// Uploads and results.
#include "app/pliki.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

#include "app/wspolne.hpp"
#include "kalvon_core/desktop_shell.hpp"
#include "kalvon_core/file_ops.hpp"
#include "kalvon_core/store.hpp"

namespace arkadon::app::pliki {
namespace {

namespace file_ops = kalvon_core::file_ops;
namespace fs = std::filesystem;
namespace store = kalvon_core::store;
namespace web = kalvon_core::web;
using kalvon_core::json;

// The upload registry's kind for files the user sent.
const std::string RODZAJ = "plik";

// Incoming bodies land here, on the upload folder's disk, so that taking
// one in is a rename; a run that ends mid-upload leaves its part only here.
fs::path folder_odbioru() { return utf8_path(store::upload_dir()) / ".odbierane"; }

// Taking an upload in (choosing a free name, the rename, the record) and
// removing one happen under this lock, so two uploads of one name at once
// get two files and a cancel meets an upload either before or after it.
std::mutex& nazwy_mutex() {
  static std::mutex m;
  return m;
}

// Uploads cancelled before they had a record. The page names each upload and
// removes it by that name when the user cancels; a cancel can arrive while
// the program still takes the last bytes in, and that upload must then end
// as if it never came. Only the latest are kept: a cancel matters for the
// moments an upload takes to finish.
std::deque<std::string>& anulowane() {
  static std::deque<std::string> ids;
  return ids;
}
constexpr std::size_t kPamietaneAnulowane = 256;

// The page's name of an upload: 16 lower-case hex digits, as the program's
// own identifiers.
bool dobry_identyfikator(const std::string& id) {
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

json opis_uploadu(const json& rekord) {
  return {{"id", rekord["file_id"]},
          {"nazwa", rekord["filename"]},
          {"rozmiar", rekord["size"]},
          {"kiedy", rekord["created_at"]}};
}

const std::string BRAK_PLIKU = "Tego pliku już nie ma w programie. Odśwież listę plików.";

// How long a list of the results is taken as it is while the output folder
// itself has not changed: a result written again under its own name changes
// its date and size, not the folder.
constexpr auto kSwiezaLista = std::chrono::seconds(2);

// The answer of GET "/api/wyniki", kept while the output folder is unchanged:
// listing tens of thousands of results takes long, and a view refreshed again
// and again, or many of them at once, would list them each time. One list is
// made at a time; whoever asks meanwhile gets that same one.
std::shared_ptr<const std::string> wyniki_jako_tekst() {
  static std::mutex mutex;
  static fs::path folder;
  static fs::file_time_type zmiana;
  static std::chrono::steady_clock::time_point zrobiona;
  static std::shared_ptr<const std::string> lista;

  std::lock_guard lock(mutex);
  const fs::path obecny = utf8_path(store::output_dir());
  std::error_code ec;
  // Read before the listing: a change made while it runs makes the next one anew.
  const auto obecna_zmiana = fs::last_write_time(obecny, ec);
  const auto teraz = std::chrono::steady_clock::now();
  if (lista && !ec && obecny == folder && obecna_zmiana == zmiana && teraz - zrobiona < kSwiezaLista) return lista;
  auto nowa = std::make_shared<const std::string>(wyniki().dump(-1, ' ', false, json::error_handler_t::replace));
  // A folder's time moves in steps (of milliseconds, or seconds on some
  // disks): a change made just after this listing, within the same step,
  // would leave the time as it is. So only a list of a folder that has
  // stood still for a while is kept.
  const bool stoi = !ec && fs::file_time_type::clock::now() - obecna_zmiana >= kSwiezaLista;
  folder = obecny;
  zmiana = obecna_zmiana;
  // Counted from its end: a list that takes longer to make than it is kept
  // would otherwise be made again for every caller.
  zrobiona = std::chrono::steady_clock::now();
  lista = stoi ? nowa : nullptr;
  return nowa;
}

}  // namespace

json przyjmij(const fs::path& odebrany, const std::string& nazwa, const std::string& id_wysylki) {
  const NaKoniec sprzatanie([&] {
    std::error_code ignored;
    file_ops::remove(odebrany, ignored);
  });
  const std::string wlasciwa = store::sama_nazwa(nazwa) == "_" ? "plik" : store::sama_nazwa(nazwa);
  if (!id_wysylki.empty() && !dobry_identyfikator(id_wysylki))
    throw web::HttpError(400, "Nieprawidłowy identyfikator wysyłki: oczekiwano 16 cyfr szesnastkowych.");
  const std::string id = id_wysylki.empty() ? losowy_identyfikator() : id_wysylki;
  std::lock_guard lock(nazwy_mutex());
  auto& odwolane = anulowane();
  if (std::find(odwolane.begin(), odwolane.end(), id) != odwolane.end())
    throw web::HttpError(409, "Wysyłanie tego pliku anulowano, więc program go nie zachował.");
  if (store::get_upload(id)) throw web::HttpError(409, "Plik o tym identyfikatorze wysyłki już jest w programie.");
  const fs::path cel = wolna_nazwa(utf8_path(store::upload_dir()), store::safe_name(wlasciwa));
  file_ops::rename(odebrany, cel);
  try {
    store::add_upload(id, wlasciwa, utf8_text(cel), RODZAJ);
  } catch (...) {
    std::error_code ignored;
    file_ops::remove(cel, ignored);
    throw;
  }
  return opis_uploadu(*store::get_upload(id));
}

void usun_pozostalosci() {
  std::error_code ec;
  for (const auto& wpis : fs::directory_iterator(folder_odbioru(), ec)) {
    std::error_code ignored;
    if (wpis.is_regular_file(ignored)) file_ops::remove(wpis.path(), ignored);
  }
  // Names in the upload folder are unique, so a file is recorded when a
  // record names it; by name alone, so that records made before the data
  // folder moved still name their files.
  std::set<fs::path> zapisane;
  for (const json& rekord : store::list_uploads(std::nullopt, -1))
    if (rekord["path"].is_string()) zapisane.insert(utf8_path(rekord["path"].get<std::string>()).filename());
  for (const auto& wpis : fs::directory_iterator(utf8_path(store::upload_dir()), ec)) {
    std::error_code blad;
    const std::string nazwa = utf8_text(wpis.path().filename());
    // Hidden names are the program's own folders; an upload's never is.
    if (nazwa.starts_with(".") || !wpis.is_regular_file(blad) || zapisane.contains(wpis.path().filename())) continue;
    const auto kiedy = wpis.last_write_time(blad);
    if (blad) continue;
    store::add_upload(losowy_identyfikator(), nazwa, utf8_text(wpis.path()), RODZAJ, 0, nullptr, czas_pliku(kiedy));
    kalvon_core::desktop_shell::_log(
        fmt::format("Plik „{}” leżał w folderze przesłanych plików bez wpisu w bazie — wrócił na listę plików.", nazwa));
  }
}

void usun(const std::string& id) {
  std::lock_guard lock(nazwy_mutex());
  if (const auto rekord = store::get_upload(id)) {
    // The file before its record: a run that ends in between leaves a
    // record without a file, which the next sweep removes, not a file that
    // the next start takes back to the list. A record made before the data
    // folder moved names the file's old place; the start matches files to
    // records by name, and so does this.
    const fs::path plik = utf8_path((*rekord)["path"].is_string() ? (*rekord)["path"].get<std::string>() : "");
    std::error_code ignored;
    if (!plik.empty()) {
      file_ops::remove(plik, ignored);
      file_ops::remove(utf8_path(store::upload_dir()) / plik.filename(), ignored);
    }
    store::delete_upload(id, false);
    return;
  }
  auto& odwolane = anulowane();
  odwolane.push_back(id);
  if (odwolane.size() > kPamietaneAnulowane) odwolane.pop_front();
}

json wyniki() {
  std::vector<std::pair<fs::file_time_type, json>> lista;
  std::error_code ec;
  for (const auto& wpis : fs::directory_iterator(utf8_path(store::output_dir()), ec)) {
    std::error_code blad;
    if (!wpis.is_regular_file(blad) || utf8_text(wpis.path().filename()).starts_with(".")) continue;
    const auto kiedy = wpis.last_write_time(blad);
    if (!blad) lista.emplace_back(kiedy, opis_pliku(wpis));
  }
  std::sort(lista.begin(), lista.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  json wynik = json::array();
  for (auto& [_, opis] : lista) wynik.push_back(std::move(opis));
  return wynik;
}

void zarejestruj_trasy(web::App& app, std::uint64_t limit_bajtow) {
  app.add_file_route({"POST"}, "/api/pliki", [] {
    fs::create_directories(folder_odbioru());
    return folder_odbioru();
  }, limit_bajtow, [](const web::Request& req, web::Response& res) {
    web::send_json(res, przyjmij(req.body_file, req.query_param("nazwa").value_or(""), req.query_param("id").value_or("")));
  });
  app.add_route({"GET"}, "/api/pliki", [](const web::Request&, web::Response& res) {
    json lista = json::array();
    for (const json& rekord : store::list_uploads(RODZAJ)) lista.push_back(opis_uploadu(rekord));
    web::send_json(res, lista);
  });
  app.add_route({"GET"}, "/api/pliki/{id}", [](const web::Request& req, web::Response& res) {
    const auto rekord = store::get_upload(req.path_params.at("id"));
    std::error_code ec;
    if (!rekord || !fs::is_regular_file(utf8_path((*rekord)["path"].get<std::string>()), ec))
      throw web::HttpError(404, BRAK_PLIKU);
    wyslij_plik(res, utf8_path((*rekord)["path"].get<std::string>()), (*rekord)["filename"].get<std::string>());
  });
  app.add_route({"DELETE"}, "/api/pliki/{id}", [](const web::Request& req, web::Response& res) {
    usun(req.path_params.at("id"));
    web::send_json(res, {{"ok", true}});
  });
  app.add_route({"GET"}, "/api/wyniki", [](const web::Request&, web::Response& res) {
    res.content_type = "application/json";
    res.body = *wyniki_jako_tekst();
  });
  app.add_route({"GET"}, "/api/wyniki/{nazwa}", [](const web::Request& req, web::Response& res) {
    const std::string nazwa = store::sama_nazwa(req.path_params.at("nazwa"));
    const fs::path plik = utf8_path(store::output_dir()) / utf8_path(nazwa);
    std::error_code ec;
    if (nazwa.starts_with(".") || !fs::is_regular_file(plik, ec))
      throw web::HttpError(404, "Tego wyniku już nie ma w folderze wyników. Odśwież listę.");
    wyslij_plik(res, plik, nazwa);
  });
}

}  // namespace arkadon::app::pliki
