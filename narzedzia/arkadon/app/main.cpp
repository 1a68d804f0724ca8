// Arkadon's hosted application: its start-up (product, data store, error
// handlers, repair routes, interface files) and its own API, one module per
// topic: settings, backups, files, the support package.
#include <filesystem>
#include <memory>

#include "app/app.hpp"
#include "app/kopie.hpp"
#include "app/pliki.hpp"
#include "app/ustawienia.hpp"
#include "app/wspolne.hpp"
#include "app/zgloszenie.hpp"
#include "kalvon_core/errors.hpp"
#include "kalvon_core/hosted_app.hpp"
#include "kalvon_core/naprawa_bazy.hpp"
#include "kalvon_core/parowanie.hpp"
#include "kalvon_core/product.hpp"
#include "kalvon_core/store.hpp"
#include "kalvon_core/system.hpp"
#include "kalvon_core/web.hpp"

namespace arkadon::app {
namespace {

namespace errors = kalvon_core::errors;
namespace product = kalvon_core::product;
namespace store = kalvon_core::store;
namespace web = kalvon_core::web;

// The program folder holds app/ and static/: next to the program in the
// packaged build, the tool's source folder otherwise.
std::filesystem::path program_folder() {
  if (kalvon_core::packaged_build()) return kalvon_core::executable_dir();
  return ARKADON_PROGRAM_DIR;
}

// The launcher and a second start tell this tool and this system user by
// this answer; it is the same for the whole run, so its text is written once.
web::Handler health_route() {
  const auto answer = web::json{{"version", product::version()},
                                {"product", product::current().slug},
                                {"konto", product::znak_konta()}}
                          .dump();
  return [answer](const web::Request&, web::Response& res) {
    res.content_type = "application/json";
    res.body = answer;
  };
}

std::string launcher_log() { return product::current().log_path(); }

// The system, for the page's advice that differs by it: "windows",
// "macos" or "inny".
std::string system_programu(kalvon_core::System system = kalvon_core::this_system) {
  switch (system) {
    case kalvon_core::System::Windows: return "windows";
    case kalvon_core::System::MacOS: return "macos";
    case kalvon_core::System::Other: break;
  }
  return "inny";
}

// What the status view shows: the version, the data folder, the address,
// whether the server listens on the network, the upload limit in force, and
// the system.
web::Handler status_route(std::int64_t limit_mb) {
  return [limit_mb](const web::Request&, web::Response& res) {
    const auto& produkt = product::current();
    web::send_json(res, {{"wersja", product::version()},
                         {"system", system_programu()},
                         {"nazwa", produkt.name},
                         {"dane", store::data_dir()},
                         {"adres", "http://127.0.0.1:" + std::to_string(produkt.port())},
                         {"siec", produkt.host() != "127.0.0.1"},
                         {"log", produkt.log_file()},
                         {"limit_mb", limit_mb}});
  };
}

// What a run that ended mid-operation left behind. The server does not
// serve yet, so no operation of this run has begun and every work file found
// is a leftover, whatever its time.
void usun_pozostalosci() {
  try {
    pliki::usun_pozostalosci();
  } catch (const std::exception& e) {
    // The registry is out of reach: the files stay as they are, for the
    // next start; the program works on.
    errors::zanotuj_blad("przegląd przesłanych plików przy starcie nie powiódł się", e);
  }
  kopie::usun_pozostalosci(utf8_path(store::backup_dir()));
  zgloszenie::usun_pozostalosci();
}

// The order matters: the product before anything asks for it, the database
// check and tables before any table of our own, the error net before the
// mount at "/" (which would hide the report route behind it).
std::shared_ptr<web::App> load() {
  product::configure(product::ARKADON, VERSION, utf8_text(program_folder()));
  store::init();
  auto app = std::make_shared<web::App>();
  errors::zarejestruj_obsluge_bledow(*app, launcher_log, 422);
  try {
    errors::skieruj_dziennik_bledow(utf8_path(launcher_log()));
  } catch (const std::exception&) {
    // The records then go to the standard error stream, which the packaged
    // build sends into the same log anyway.
  }
  kalvon_core::naprawa_bazy::zarejestruj_trasy(*app, store::db_path);
  // Quick: the launcher's probe and a second start must get the answer
  // however many slow requests run.
  app->add_quick_route({"GET"}, "/api/health", health_route());

  // Devices on the network reach nothing but the pairing page until they
  // are paired; this computer itself needs no pairing.
  kalvon_core::parowanie::zarejestruj(*app, std::make_shared<kalvon_core::parowanie::Parowanie>(),
                                      "/parowanie.html",
                                      {"/parowanie.js", "/style.css", "/img/favicon.png", "/img/app-icon.png"});

  // The upload limit, like network access, takes effect at a start.
  const std::int64_t limit_mb = ustawienia::liczba(ustawienia::obecne(), "upload_limit_mb");
  app->add_route({"GET"}, "/api/stan", status_route(limit_mb));
  ustawienia::zarejestruj_trasy(*app);
  pliki::zarejestruj_trasy(*app, static_cast<std::uint64_t>(limit_mb) << 20);
  zgloszenie::zarejestruj_trasy(*app);
  // The routes own the backups and with them the housekeeping thread, which
  // therefore ends (joined) with the application object.
  auto kopie_zapasowe = std::make_shared<kopie::Kopie>();
  kopie::zarejestruj_trasy(*app, kopie_zapasowe);
  app->mount("/", utf8_path(product::app_root()) / "static");
  usun_pozostalosci();
  kopie_zapasowe->uruchom_porzadki();
  return app;
}

}  // namespace

void zarejestruj() { kalvon_core::hosted_app::zarejestruj("app.main", load); }

}  // namespace arkadon::app
