// Backups of the database: ZIP archives in the backup folder, each holding
// the database under its own name, which is what the start-up repair check
// restores from. One made automatically when the newest is more than a day
// old, one on request, and only the newest few kept.
#pragma once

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

// Removes all but the newest `ile` of our archives; returns how many went.
// Archives put there by hand stay. Failures to remove are ignored.
int zachowaj_najnowsze(const fs::path& folder, const std::string& przedrostek, std::int64_t ile);

// True when none of our archives is younger than a day.
bool potrzebna_automatyczna(const fs::path& folder, const std::string& przedrostek);

// The application's backups and start-up housekeeping. It owns one thread,
// started by uruchom_porzadki() and joined by the destructor, which the
// application object's routes keep alive: the thread never outlives it.
class Kopie {
 public:
  Kopie() = default;
  ~Kopie();
  Kopie(const Kopie&) = delete;
  Kopie& operator=(const Kopie&) = delete;

  // Starts the housekeeping thread, which, after a short pause that leaves
  // the start to the interface, sweeps old uploads and results and makes
  // the automatic backup when one is due.
  void uruchom_porzadki();

  // Makes a backup now (one at a time), keeps the newest as set, and returns
  // the new archive's description.
  kalvon_core::json zrob_teraz();

  // The list of archives with names, sizes and dates, and what the last
  // automatic backup reported.
  kalvon_core::json stan();

 private:
  void porzadki();

  std::mutex praca_;  // one backup at a time
  std::mutex stan_mutex_;
  std::condition_variable budzik_;
  bool koniec_ = false;
  std::string automatyczna_;  // the last automatic backup's outcome, for the interface
  std::thread watek_;
};

// GET "/api/kopie" (list), POST "/api/kopie" (make one now) and GET
// "/api/kopie/{nazwa}" (download an archive).
void zarejestruj_trasy(kalvon_core::web::App& app, std::shared_ptr<Kopie> kopie);

}  // namespace arkadon::app::kopie
