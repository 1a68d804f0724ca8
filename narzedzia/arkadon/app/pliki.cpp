// Uploads and results.
#include "app/pliki.hpp"


#include <algorithm>
#include <deque>
#include <mutex>

#include "app/wspolne.hpp"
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

void usun(const std::string& id) {
  std::lock_guard lock(nazwy_mutex());
  if (store::get_upload(id)) {
    store::delete_upload(id);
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
  app.add_route({"GET"}, "/api/wyniki", [](const web::Request&, web::Response& res) { web::send_json(res, wyniki()); });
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
