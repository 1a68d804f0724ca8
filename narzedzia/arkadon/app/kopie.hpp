// Backups of the database: ZIP archives in the backup folder, each holding
// the database under its own name, which is what the start-up repair check
// restores from. One made automatically whenever the newest is more than a
// day old, one on request, never two at once, and only the newest few kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kalvon_core/json.hpp"
#include "kalvon_core/web.hpp"

namespace arkadon::app::kopie {

namespace fs = std::filesystem;

// Writes a backup of the database `baza` into `folder` and returns the
// archive's path, "{przedrostek}{YYYYMMDD-HHMMSS}.zip" ("-2", "-3"... added
// when taken). The database is copied with SQLite's online backup, so a
// connection writing meanwhile neither waits long nor spoils the copy; it is
// zipped under the name `nazwa_bazy` and renamed into place only when whole,
// so the folder never shows a half-written archive. Throws
// std::filesystem::filesystem_error for a file-system failure (a full disk
// among them) and store::SqliteError when the database cannot be read.
fs::path zrob_kopie(const fs::path& baza, const fs::path& folder, const std::string& nazwa_bazy,
                    const std::string& przedrostek);

// The archives this program made in `folder` (named as zrob_kopie names
// them), newest first.
std::vector<fs::directory_entry> nasze_kopie(const fs::path& folder, const std::string& przedrostek);

// The archives of the store's backup folder that the repair check would
// try, newest first, as the lists show files (see opis_pliku).
kalvon_core::json opisy_kopii();

// Removes all but the newest `ile` of our archives; returns how many went.
// Archives put there by hand stay. Failures to remove are ignored.
int zachowaj_najnowsze(const fs::path& folder, const std::string& przedrostek, std::int64_t ile);

// Removes the temporary files of backups from `folder`; called at the start
// before the server serves, when every one is a leftover of a run that
// ended mid-backup. Failures are ignored.
void usun_pozostalosci(const fs::path& folder);

// True when none of our archives is younger than a day.
bool potrzebna_automatyczna(const fs::path& folder, const std::string& przedrostek);

// The sentence for a backup asked for while another one is being written.
inline constexpr const char* KOPIA_W_TOKU = "Kopia zapasowa już powstaje — poczekaj chwilę.";

// When housekeeping works: after a pause that leaves the start to the
// interface, then every `co_ile` it looks whether the daily backup is due.
struct Rytm {
  std::chrono::milliseconds pauza = std::chrono::seconds(2);
  std::chrono::milliseconds co_ile = std::chrono::hours(1);
};

// The application's backups and housekeeping. It owns one thread, started
// by uruchom_porzadki() and joined by the destructor, which the application
// object's routes keep alive: the thread never outlives it.
class Kopie {
 public:
  explicit Kopie(Rytm rytm = {});
  ~Kopie();
  Kopie(const Kopie&) = delete;
  Kopie& operator=(const Kopie&) = delete;

  // Starts the housekeeping thread. After the pause it sweeps old uploads
  // and results, and then, for as long as the program runs, makes the
  // automatic backup whenever one is due.
  void uruchom_porzadki();

  // Makes a backup now, keeps the newest as set, and returns the new
  // archive's description. While another backup (on request or the
  // automatic one) is being written it throws web::HttpError 409 with
  // KOPIA_W_TOKU at once.
  kalvon_core::json zrob_teraz();

  // The list of archives with names, sizes and dates, what the last
  // automatic backup reported, and whether a backup is being written.
  kalvon_core::json stan();

 private:
  void porzadki();
  // Waits `ile`; true when the object is being destroyed meanwhile.
  bool czekaj(std::chrono::milliseconds ile);
  void automatyczna();
  // Writes a backup and keeps the newest as set; called with praca_ held,
  // marked as running meanwhile.
  fs::path zapisz_kopie();
  void ustaw_trwa(bool trwa);

  const Rytm rytm_;
  std::mutex praca_;  // held while a backup is being written
  std::mutex stan_mutex_;
  std::condition_variable budzik_;
  bool koniec_ = false;
  bool trwa_ = false;
  std::string automatyczna_;  // the last automatic backup's outcome, for the interface
  std::thread watek_;
};

// GET "/api/kopie" (list), POST "/api/kopie" (make one now) and GET
// "/api/kopie/{nazwa}" (download an archive).
void zarejestruj_trasy(kalvon_core::web::App& app, std::shared_ptr<Kopie> kopie);

}  // namespace arkadon::app::kopie
