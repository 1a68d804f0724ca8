// The support package. Files that other parts of the program may append to
// meanwhile (the log) are copied first, so that the archive gets one
// consistent snapshot of each.
#include "app/zgloszenie.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>

#include "app/archiwum.hpp"
#include "app/kopie.hpp"
#include "app/ustawienia.hpp"
#include "app/wspolne.hpp"
#include "kalvon_core/naprawa_bazy.hpp"
#include "kalvon_core/product.hpp"
#include "kalvon_core/store.hpp"

namespace arkadon::app::zgloszenie {
namespace {

namespace fs = std::filesystem;
namespace product = kalvon_core::product;
namespace store = kalvon_core::store;
namespace web = kalvon_core::web;
using kalvon_core::json;

// A package older than this has been downloaded long ago.
constexpr auto STARY_PAKIET = std::chrono::minutes(10);

// Each package is built in a folder of its own here, named by its identifier.
fs::path folder_paczek() { return utf8_path(product::current().support_dir()) / "zgloszenia"; }

// Names and sizes of the files in `folder` whose names begin with
// `poczatek`: what the repair check set aside, without their content.
json pliki_od(const fs::path& folder, const std::string& poczatek) {
  json lista = json::array();
  std::error_code ec;
  for (const auto& wpis : fs::directory_iterator(folder, ec)) {
    std::error_code blad;
    if (utf8_text(wpis.path().filename()).starts_with(poczatek) && wpis.is_regular_file(blad))
      lista.push_back(opis_pliku(wpis));
  }
  return lista;
}

json informacje() {
  const auto& produkt = product::current();
  json ustawienia;
  try {
    ustawienia = ustawienia::obecne();
  } catch (const std::exception& e) {
    // A package is wanted most when something is wrong: say what, go on.
    ustawienia = fmt::format("nie udało się odczytać: {}", e.what());
  }
  const fs::path baza = utf8_path(store::db_path());
  return {{"program", produkt.name},
          {"wersja", product::version()},
          {"sqlite", store::sqlite_version()},
          {"libzip", zip_libzip_version()},
          {"system", kalvon_core::system_name()},
          {"kiedy", store::now()},
          {"folder_danych", store::data_dir()},
          {"ustawienia", ustawienia},
          {"kopie", kopie::opisy_kopii()},
          {"odlozone_bazy", pliki_od(baza.parent_path(), utf8_text(baza.filename()) + ".uszkodzona-")}};
}

}  // namespace

void zbuduj(const fs::path& archiwum) {
  const fs::path roboczy = fs::path(archiwum).concat(".pliki");
  fs::create_directories(roboczy);
  const NaKoniec sprzatanie([&] {
    std::error_code ignored;
    fs::remove_all(roboczy, ignored);
  });

  std::vector<Czlonek> czlonkowie;
  const fs::path log = utf8_path(product::current().log_file());
  const fs::path raport = utf8_path(kalvon_core::naprawa_bazy::plik_informacji(store::db_path()));
  for (const fs::path& plik : {log, fs::path(log).concat(".1"), raport}) {
    std::error_code ec;
    const fs::path kopia = roboczy / plik.filename();
    if (!fs::copy_file(plik, kopia, fs::copy_options::overwrite_existing, ec)) continue;  // absent: nothing to send
    czlonkowie.push_back({utf8_text(plik.filename()), kopia});
  }
  const std::string info = informacje().dump(2, ' ', false, json::error_handler_t::replace);
  std::ofstream(roboczy / "informacje.json", std::ios::binary) << info;
  czlonkowie.push_back({"informacje.json", roboczy / "informacje.json"});
  zapisz_zip(archiwum, czlonkowie);
}

void usun_pozostalosci() {
  std::error_code ec;
  for (const auto& wpis : fs::directory_iterator(folder_paczek(), ec)) {
    std::error_code ignored;
    fs::remove_all(wpis.path(), ignored);
  }
}

void zarejestruj_trasy(web::App& app) {
  app.add_route({"POST"}, "/api/zgloszenie", [](const web::Request&, web::Response& res) {
    // One at a time: each package copies the logs and walks the folders, and
    // a second click gains nothing.
    static std::mutex budowa;
    std::unique_lock jedna(budowa, std::try_to_lock);
    if (!jedna) throw web::HttpError(409, "Paczka zgłoszeniowa już powstaje — poczekaj chwilę.");
    const fs::path folder = folder_paczek();
    fs::create_directories(folder);
    // Packages already sent stay only until the next one is asked for. One
    // still being streamed is open, which on POSIX keeps it readable and on
    // Windows keeps it from being removed.
    std::error_code ec;
    const auto granica = fs::file_time_type::clock::now() - STARY_PAKIET;
    for (const auto& wpis : fs::directory_iterator(folder, ec)) {
      std::error_code ignored;
      if (wpis.last_write_time(ignored) < granica) fs::remove_all(wpis.path(), ignored);
    }
    const std::string id = losowy_identyfikator();
    const std::string nazwa = fmt::format("zgloszenie-{}-{}.zip", product::current().slug, znacznik_teraz());
    fs::create_directory(folder / utf8_path(id));
    zbuduj(folder / utf8_path(id) / utf8_path(nazwa));
    web::send_json(res, {{"adres", "/api/zgloszenie/" + id}, {"nazwa", nazwa}});
  });
  app.add_route({"GET"}, "/api/zgloszenie/{id}", [](const web::Request& req, web::Response& res) {
    const std::string& id = req.path_params.at("id");
    const bool nasz = id.size() == 16 && std::all_of(id.begin(), id.end(), [](char z) {
      return (z >= '0' && z <= '9') || (z >= 'a' && z <= 'f');
    });
    std::error_code ec;
    if (nasz)
      for (const auto& wpis : fs::directory_iterator(folder_paczek() / utf8_path(id), ec))
        if (wpis.path().extension() == ".zip" && wpis.is_regular_file(ec))
          return wyslij_plik(res, wpis.path(), utf8_text(wpis.path().filename()));
    throw web::HttpError(404, "Tej paczki zgłoszeniowej już nie ma. Przygotuj ją jeszcze raz.");
  });
}

}  // namespace arkadon::app::zgloszenie
