// Backups of the database and the housekeeping.
//
// Writing an archive:
//   1-2. copy the database with the store's online backup into a hidden
//      temporary file in the backup folder (a plain file copy could miss what
//      still sits in the write-ahead log), which leaves the copy one
//      self-contained file;
//   3. zip it under the database's own name into a hidden temporary archive
//      and flush that to the disk;
//   4. rename that archive into place. The repair check lists only "*.zip"
//      names without a leading dot, so it never meets a half-written one.
#include "app/kopie.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/archiwum.hpp"
#include "app/ustawienia.hpp"
#include "app/wspolne.hpp"
#include "kalvon_core/errors.hpp"
#include "kalvon_core/file_ops.hpp"
#include "kalvon_core/naprawa_bazy.hpp"
#include "kalvon_core/product.hpp"
#include "kalvon_core/store.hpp"

namespace arkadon::app::kopie {
namespace {

namespace errors = kalvon_core::errors;
namespace file_ops = kalvon_core::file_ops;
namespace store = kalvon_core::store;
namespace web = kalvon_core::web;
using kalvon_core::json;
using namespace std::chrono_literals;

// Hidden temporary files of a backup in progress begin with this.
const std::string TYMCZASOWY = ".kopia-";
// A temporary file this old was left by a run that ended mid-backup.
constexpr auto PORZUCONY_PO = std::chrono::hours(1);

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

void usun_porzucone(const fs::path& folder) {
  std::error_code ec;
  const auto granica = fs::file_time_type::clock::now() - PORZUCONY_PO;
  for (const auto& wpis : fs::directory_iterator(folder, ec)) {
    std::error_code ignored;
    if (utf8_text(wpis.path().filename()).starts_with(TYMCZASOWY) && wpis.last_write_time(ignored) < granica)
      file_ops::remove(wpis.path(), ignored);
  }
}

// Removes the files directly in `folder` that `usun` picks; failures are
// ignored, as in all housekeeping.
template <class Warunek>
void usun_gdzie(const fs::path& folder, Warunek&& usun) {
  std::error_code ec;
  for (const auto& wpis : fs::directory_iterator(folder, ec)) {
    std::error_code ignored;
    if (wpis.is_regular_file(ignored) && usun(wpis)) file_ops::remove(wpis.path(), ignored);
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
  const fs::path kopia_bazy = folder / utf8_path(TYMCZASOWY + los + ".sqlite");
  const fs::path archiwum = folder / utf8_path(TYMCZASOWY + los + ".zip.tmp");
  const NaKoniec sprzatanie([&] {
    for (const fs::path& plik : {kopia_bazy, fs::path(kopia_bazy).concat("-journal"), archiwum}) {
      std::error_code ignored;
      file_ops::remove(plik, ignored);
    }
  });
  store::backup_to(utf8_text(baza), utf8_text(kopia_bazy));
  zapisz_zip(archiwum, {{nazwa_bazy, kopia_bazy}});
  file_ops::sync(archiwum);
  const fs::path cel = wolna_nazwa(folder, przedrostek + znacznik_teraz() + ".zip");
  file_ops::rename(archiwum, cel);
  return cel;
}

std::vector<fs::directory_entry> nasze_kopie(const fs::path& folder, const std::string& przedrostek) {
  std::vector<std::pair<fs::file_time_type, fs::directory_entry>> lista;
  std::error_code ec;
  for (const auto& wpis : fs::directory_iterator(folder, ec)) {
    std::error_code ignored;
    if (wpis.is_regular_file(ignored) && nasza_nazwa(utf8_text(wpis.path().filename()), przedrostek))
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
    if (file_ops::remove(lista[i].path(), ignored)) ++usuniete;
  }
  return usuniete;
}

bool potrzebna_automatyczna(const fs::path& folder, const std::string& przedrostek) {
  const auto lista = nasze_kopie(folder, przedrostek);
  std::error_code ignored;
  return lista.empty() || lista.front().last_write_time(ignored) < fs::file_time_type::clock::now() - 24h;
}

Kopie::Kopie(Rytm rytm) : rytm_(rytm) {}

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
  const NaKoniec koniec([this] { ustaw_trwa(false); });
  const fs::path folder = utf8_path(store::backup_dir());
  const fs::path archiwum = zrob_kopie(utf8_path(store::db_path()), folder, nazwa_bazy(), przedrostek());
  zachowaj_najnowsze(folder, przedrostek(), ustawienia::liczba(ustawienia::obecne(), "backups_keep"));
  return archiwum;
}

void Kopie::automatyczna() {
  std::string wynik;
  try {
    if (!potrzebna_automatyczna(utf8_path(store::backup_dir()), przedrostek())) return;
    // A backup on request being written now makes this one needless.
    std::unique_lock praca(praca_, std::try_to_lock);
    if (!praca) return;
    const fs::path archiwum = zapisz_kopie();
    wynik = fmt::format("Automatyczna kopia zapasowa „{}” zrobiona.", utf8_text(archiwum.filename()));
  } catch (const std::exception& e) {
    const std::string znak = errors::zanotuj_blad("automatyczna kopia zapasowa nie powiodła się", e);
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

void usun_pozostalosci(const fs::path& folder) {
  usun_gdzie(folder, [](const fs::directory_entry& wpis) {
    return utf8_text(wpis.path().filename()).starts_with(TYMCZASOWY);
  });
}

json opisy_kopii() {
  json lista = json::array();
  for (const auto& kopia : kalvon_core::naprawa_bazy::lista_kopii(utf8_path(store::backup_dir()))) {
    std::error_code ec;
    fs::directory_entry wpis(kopia.plik, ec);
    if (!ec && wpis.is_regular_file(ec)) lista.push_back(opis_pliku(wpis));
  }
  return lista;
}

json Kopie::stan() {
  json lista = opisy_kopii();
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
    const fs::path plik = utf8_path(store::backup_dir()) / utf8_path(nazwa);
    std::error_code ec;
    if (nazwa.starts_with(".") || !nazwa.ends_with(".zip") || !fs::is_regular_file(plik, ec))
      throw web::HttpError(404, "Tej kopii zapasowej już nie ma. Odśwież listę kopii.");
    wyslij_plik(res, plik, nazwa);
  });
}

}  // namespace arkadon::app::kopie
