// Backups of the database and the housekeeping.
//
// Writing an archive:
//   1. copy the database with SQLite's online backup into a hidden temporary
//      file in the backup folder (a plain file copy could miss what still
//      sits in the write-ahead log);
//   2. switch the copy to a plain rollback journal, so the archive holds one
//      self-contained file;
//   3. zip it under the database's own name into a hidden temporary archive;
//   4. rename that archive into place. The repair check lists only "*.zip"
//      names without a leading dot, so it never meets a half-written one.
#include "app/kopie.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "app/ustawienia.hpp"
#include "app/wspolne.hpp"
#include "kalvon_core/errors.hpp"
#include "kalvon_core/naprawa_bazy.hpp"
#include "kalvon_core/product.hpp"
#include "kalvon_core/store.hpp"

namespace arkadon::app::kopie {
namespace {

namespace errors = kalvon_core::errors;
namespace store = kalvon_core::store;
namespace web = kalvon_core::web;
using kalvon_core::json;
using namespace std::chrono_literals;

// Hidden temporary files of a backup in progress begin with this.
const std::string TYMCZASOWY = ".kopia-";
// A temporary file this old was left by a run that ended mid-backup.
constexpr auto PORZUCONY_PO = std::chrono::hours(1);

// Removes its files when the backup ends, whichever way it ends.
struct Sprzatacz {
  std::vector<fs::path> pliki;
  ~Sprzatacz() {
    for (const auto& plik : pliki) {
      std::error_code ignored;
      fs::remove(plik, ignored);
    }
  }
};

struct Polaczenie {
  sqlite3* db = nullptr;
  ~Polaczenie() { sqlite3_close_v2(db); }
};

// A full disk becomes the file-system failure the error net gives advice
// for; anything else stays SQLite's failure.
[[noreturn]] void blad_sqlite(sqlite3* db, int kod, const fs::path& plik, const std::string& co) {
  if ((kod & 0xff) == SQLITE_FULL) throw fs::filesystem_error(co, plik, std::make_error_code(std::errc::no_space_on_device));
  throw store::SqliteError(kod, fmt::format("{} {}: {}", co, tekst(plik), db ? sqlite3_errmsg(db) : sqlite3_errstr(kod)));
}

void skopiuj_baze(const fs::path& zrodlo, const fs::path& cel) {
  Polaczenie z, c;
  // Opened for writing but never written: a read-only connection could not
  // take part in the write-ahead log's shared index.
  int kod = sqlite3_open_v2(tekst(zrodlo).c_str(), &z.db, SQLITE_OPEN_READWRITE, nullptr);
  if (kod != SQLITE_OK) blad_sqlite(z.db, kod, zrodlo, "backup: cannot open");
  sqlite3_busy_timeout(z.db, static_cast<int>(store::BUSY_TIMEOUT.count()));
  kod = sqlite3_open_v2(tekst(cel).c_str(), &c.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (kod != SQLITE_OK) blad_sqlite(c.db, kod, cel, "backup: cannot create");

  sqlite3_backup* kopia = sqlite3_backup_init(c.db, "main", z.db, "main");
  if (!kopia) blad_sqlite(c.db, sqlite3_errcode(c.db), cel, "backup: cannot start");
  // All pages in one step read one snapshot: writers on other connections
  // go on meanwhile and cannot make the copy start over.
  const auto do_kiedy = std::chrono::steady_clock::now() + store::BUSY_TIMEOUT;
  do {
    kod = sqlite3_backup_step(kopia, -1);
    if (kod == SQLITE_BUSY || kod == SQLITE_LOCKED) std::this_thread::sleep_for(50ms);
  } while ((kod == SQLITE_BUSY || kod == SQLITE_LOCKED) && std::chrono::steady_clock::now() < do_kiedy);
  sqlite3_backup_finish(kopia);
  if (kod != SQLITE_DONE) blad_sqlite(c.db, kod, cel, "backup: copy failed");

  kod = sqlite3_exec(c.db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
  if (kod != SQLITE_OK) blad_sqlite(c.db, kod, cel, "backup: cannot leave WAL mode");
}

[[noreturn]] void blad_zip(zip_error_t* blad, const fs::path& archiwum) {
  const std::string opis = fmt::format("backup: zip {}: {}", tekst(archiwum), zip_error_strerror(blad));
  const int systemowy = zip_error_system_type(blad) == ZIP_ET_SYS ? zip_error_code_system(blad) : 0;
  zip_error_fini(blad);
  if (systemowy) throw fs::filesystem_error(opis, archiwum, std::error_code(systemowy, std::generic_category()));
  throw std::runtime_error(opis);
}

void spakuj(const fs::path& plik, const std::string& nazwa, const fs::path& archiwum) {
  int kod = 0;
  zip_t* zip = zip_open(tekst(archiwum).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &kod);
  if (!zip) {
    zip_error_t blad;
    zip_error_init_with_code(&blad, kod);
    blad_zip(&blad, archiwum);
  }
  auto porzuc = [&] {
    zip_error_t blad;
    zip_error_init(&blad);
    zip_error_set(&blad, zip_error_code_zip(zip_get_error(zip)), zip_error_code_system(zip_get_error(zip)));
    zip_discard(zip);
    blad_zip(&blad, archiwum);
  };
  zip_source_t* zrodlo = zip_source_file(zip, tekst(plik).c_str(), 0, -1);
  if (!zrodlo) porzuc();
  const zip_int64_t indeks = zip_file_add(zip, nazwa.c_str(), zrodlo, ZIP_FL_ENC_UTF_8);
  if (indeks < 0) {
    zip_source_free(zrodlo);
    porzuc();
  }
  // The fastest deflate level: a database packs nearly as small with it as
  // with the default, in about half the time.
  if (zip_set_file_compression(zip, static_cast<zip_uint64_t>(indeks), ZIP_CM_DEFLATE, 1) != 0) porzuc();
  // zip_close streams the file through the compressor: memory stays small
  // whatever the database's size.
  if (zip_close(zip) != 0) porzuc();
}

// "{przedrostek}YYYYMMDD-HHMMSS.zip", or with "-2", "-3"... when taken.
bool nasza_nazwa(const std::string& nazwa, const std::string& przedrostek) {
  if (!nazwa.starts_with(przedrostek) || !nazwa.ends_with(".zip")) return false;
  const std::string reszta = nazwa.substr(przedrostek.size(), nazwa.size() - przedrostek.size() - 4);
  auto cyfry = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char z) { return z >= '0' && z <= '9'; });
  };
  if (reszta.size() < 15 || reszta[8] != '-' || !cyfry(reszta.substr(0, 8)) || !cyfry(reszta.substr(9, 6)))
    return false;
  return reszta.size() == 15 || (reszta[15] == '-' && cyfry(reszta.substr(16)));
}

fs::path wolna_nazwa(const fs::path& folder, const std::string& podstawa) {
  fs::path nazwa = folder / (podstawa + ".zip");
  for (int licznik = 2; fs::exists(nazwa); ++licznik) nazwa = folder / fmt::format("{}-{}.zip", podstawa, licznik);
  return nazwa;
}

void usun_porzucone(const fs::path& folder) {
  std::error_code ec;
  const auto granica = fs::file_time_type::clock::now() - PORZUCONY_PO;
  for (const auto& wpis : fs::directory_iterator(folder, ec)) {
    std::error_code ignored;
    if (tekst(wpis.path().filename()).starts_with(TYMCZASOWY) && wpis.last_write_time(ignored) < granica)
      fs::remove(wpis.path(), ignored);
  }
}

// Removes the files directly in `folder` that `usun` picks; failures are
// ignored, as in all housekeeping.
template <class Warunek>
void usun_gdzie(const fs::path& folder, Warunek&& usun) {
  std::error_code ec;
  for (const auto& wpis : fs::directory_iterator(folder, ec)) {
    std::error_code ignored;
    if (wpis.is_regular_file(ignored) && usun(wpis)) fs::remove(wpis.path(), ignored);
  }
}

std::string przedrostek() { return kalvon_core::product::current().slug + "-"; }

std::string nazwa_bazy() { return kalvon_core::product::current().db_name; }

}  // namespace

fs::path zrob_kopie(const fs::path& baza, const fs::path& folder, const std::string& nazwa_bazy,
                    const std::string& przedrostek) {
  fs::create_directories(folder);
  usun_porzucone(folder);
  const std::string los = losowy_identyfikator();
  Sprzatacz tymczasowe{{folder / (TYMCZASOWY + los + ".sqlite"), folder / (TYMCZASOWY + los + ".sqlite-journal"),
                        folder / (TYMCZASOWY + los + ".zip.tmp")}};
  skopiuj_baze(baza, tymczasowe.pliki[0]);
  spakuj(tymczasowe.pliki[0], nazwa_bazy, tymczasowe.pliki[2]);
  const fs::path cel = wolna_nazwa(folder, przedrostek + znacznik_teraz());
  fs::rename(tymczasowe.pliki[2], cel);
  return cel;
}

std::vector<fs::directory_entry> nasze_kopie(const fs::path& folder, const std::string& przedrostek) {
  std::vector<std::pair<fs::file_time_type, fs::directory_entry>> lista;
  std::error_code ec;
  for (const auto& wpis : fs::directory_iterator(folder, ec)) {
    std::error_code ignored;
    if (wpis.is_regular_file(ignored) && nasza_nazwa(tekst(wpis.path().filename()), przedrostek))
      lista.emplace_back(wpis.last_write_time(ignored), wpis);
  }
  std::sort(lista.begin(), lista.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second.path() > b.second.path();
  });
  std::vector<fs::directory_entry> wynik;
  for (auto& [_, wpis] : lista) wynik.push_back(std::move(wpis));
  return wynik;
}

int zachowaj_najnowsze(const fs::path& folder, const std::string& przedrostek, std::int64_t ile) {
  const auto lista = nasze_kopie(folder, przedrostek);
  int usuniete = 0;
  for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(ile, 1)); i < lista.size(); ++i) {
    std::error_code ignored;
    if (fs::remove(lista[i].path(), ignored)) ++usuniete;
  }
  return usuniete;
}

bool potrzebna_automatyczna(const fs::path& folder, const std::string& przedrostek) {
  const auto lista = nasze_kopie(folder, przedrostek);
  std::error_code ignored;
  return lista.empty() || lista.front().last_write_time(ignored) < fs::file_time_type::clock::now() - 24h;
}

// The start in whole seconds: on Windows the C runtime reads file times in
// whole seconds, and a file written in the second of the start, after it,
// must not look older than the start.
Kopie::Kopie(Rytm rytm)
    : rytm_(rytm), start_(std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now())) {}

Kopie::~Kopie() {
  {
    std::lock_guard lock(stan_mutex_);
    koniec_ = true;
  }
  budzik_.notify_all();
  if (watek_.joinable()) watek_.join();
}

void Kopie::uruchom_porzadki() {
  watek_ = std::thread([this] {
    try {
      porzadki();
    } catch (...) {
      // porzadki reports its own failures; nothing may leave the thread.
    }
  });
}

bool Kopie::czekaj(std::chrono::milliseconds ile) {
  std::unique_lock lock(stan_mutex_);
  return budzik_.wait_for(lock, ile, [this] { return koniec_; });
}

void Kopie::ustaw_trwa(bool trwa) {
  std::lock_guard lock(stan_mutex_);
  trwa_ = trwa;
}

fs::path Kopie::zapisz_kopie() {
  ustaw_trwa(true);
  struct Koniec {
    Kopie& kopie;
    ~Koniec() { kopie.ustaw_trwa(false); }
  } koniec{*this};
  const fs::path archiwum = zrob_kopie(store::db_path(), store::backup_dir(), nazwa_bazy(), przedrostek());
  zachowaj_najnowsze(store::backup_dir(), przedrostek(), ustawienia::liczba(ustawienia::obecne(), "backups_keep"));
  return archiwum;
}

// What a run that ended mid-operation left. Every file of an operation of
// this run was written after start_ (taken before the server listened), so
// what is older belongs to none. Backup temporaries go while no backup is
// being written.
void Kopie::usun_pozostalosci() {
  const auto z_poprzedniego = [this](const fs::directory_entry& wpis) {
    std::error_code ec;
    const auto czas = wpis.last_write_time(ec);
    return !ec && czas < start_;
  };
  const fs::path uploads = sciezka(store::upload_dir());
  usun_gdzie(uploads / ".odbierane", [&](const fs::directory_entry& wpis) {
    return wpis.path().extension() == ".part" && z_poprzedniego(wpis);
  });
  // Names in the upload folder are unique, so a file is recorded when a
  // record names it; by name alone, so that records made before the data
  // folder moved still keep their files. Without the list nothing goes.
  std::set<fs::path> zapisane;
  for (const json& rekord : store::list_uploads(std::nullopt, -1))
    if (rekord["path"].is_string()) zapisane.insert(sciezka(rekord["path"].get<std::string>()).filename());
  usun_gdzie(uploads, [&](const fs::directory_entry& wpis) {
    return !zapisane.contains(wpis.path().filename()) && z_poprzedniego(wpis);
  });
  std::lock_guard praca(praca_);
  usun_gdzie(sciezka(store::backup_dir()), [&](const fs::directory_entry& wpis) {
    return tekst(wpis.path().filename()).starts_with(TYMCZASOWY) && z_poprzedniego(wpis);
  });
}

void Kopie::automatyczna() {
  std::string wynik;
  try {
    if (!potrzebna_automatyczna(store::backup_dir(), przedrostek())) return;
    // A backup on request being written now makes this one needless.
    std::unique_lock praca(praca_, std::try_to_lock);
    if (!praca) return;
    const fs::path archiwum = zapisz_kopie();
    wynik = fmt::format("Automatyczna kopia zapasowa „{}” zrobiona.", tekst(archiwum.filename()));
  } catch (const std::exception& e) {
    const std::string znak = losowy_identyfikator().substr(0, 8);
    if (auto dziennik = spdlog::get("kalvon.bledy"))
      dziennik->error("[{}] automatyczna kopia zapasowa nie powiodła się: {}", znak, e.what());
    const std::string rada = errors::rada_dla_systemu_plikow(e);
    wynik = fmt::format("Automatyczna kopia zapasowa nie powiodła się. {}Znak błędu: {}",
                        rada.empty() ? "" : rada + " ", znak);
  }
  std::lock_guard lock(stan_mutex_);
  automatyczna_ = wynik;
}

void Kopie::porzadki() {
  if (czekaj(rytm_.pauza)) return;
  try {
    usun_pozostalosci();
  } catch (const std::exception&) {
    // The upload list could not be read: the leftovers wait for the next start.
  }
  try {
    const json u = ustawienia::obecne();
    // Which uploads and results are in use: nothing in this program holds
    // an upload or a result across a start (no job outlives the run that
    // made it), so at start none is; their age alone decides, the file's
    // modification time, set when the upload arrived or the result was
    // written.
    store::cleanup_uploads(ustawienia::liczba(u, "uploads_keep_days"), {});
    store::cleanup_output(ustawienia::liczba(u, "output_keep_days"), {});
  } catch (const std::exception&) {
    // Settings that cannot be read leave the sweeps to the next start.
  }
  for (;;) {
    if (czekaj(0ms)) return;  // no backup begins once the program ends
    automatyczna();
    if (czekaj(rytm_.co_ile)) return;
  }
}

json Kopie::zrob_teraz() {
  std::unique_lock praca(praca_, std::try_to_lock);
  if (!praca) throw web::HttpError(409, KOPIA_W_TOKU);
  return opis_pliku(fs::directory_entry(zapisz_kopie()));
}

json Kopie::stan() {
  json lista = json::array();
  for (const auto& kopia : kalvon_core::naprawa_bazy::_lista_kopii(store::backup_dir())) {
    std::error_code ec;
    fs::directory_entry wpis(kopia.plik, ec);
    if (!ec && wpis.is_regular_file(ec)) lista.push_back(opis_pliku(wpis));
  }
  std::lock_guard lock(stan_mutex_);
  return {{"kopie", lista}, {"automatyczna", automatyczna_}, {"folder", store::backup_dir()}, {"trwa", trwa_}};
}

void zarejestruj_trasy(web::App& app, std::shared_ptr<Kopie> kopie) {
  app.add_route({"GET"}, "/api/kopie",
                [kopie](const web::Request&, web::Response& res) { web::send_json(res, kopie->stan()); });
  app.add_route({"POST"}, "/api/kopie",
                [kopie](const web::Request&, web::Response& res) { web::send_json(res, kopie->zrob_teraz()); });
  app.add_route({"GET"}, "/api/kopie/{nazwa}", [](const web::Request& req, web::Response& res) {
    const std::string nazwa = store::sama_nazwa(req.path_params.at("nazwa"));
    const fs::path plik = sciezka(store::backup_dir()) / sciezka(nazwa);
    std::error_code ec;
    if (nazwa.starts_with(".") || !nazwa.ends_with(".zip") || !fs::is_regular_file(plik, ec))
      throw web::HttpError(404, "Tej kopii zapasowej już nie ma. Odśwież listę kopii.");
    wyslij_plik(res, plik, nazwa);
  });
}

}  // namespace arkadon::app::kopie
