// The bottom of the launcher, which every other part of it uses: the
// launcher state, the tool's folders and environment, the launcher log, and
// its small state files in the support folder.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "kalvon_core/desktop_shell.hpp"
#include "kalvon_core/product.hpp"

namespace kalvon_core::desktop_shell {

// The launcher state: filled by main() on the main thread before the server
// serves requests, read by every part of the launcher.
struct Stan {
  std::string APP_NAME = "Kalvon";  // title of windows and dialogs
  int PORT = 8765;                  // port of the local server for this run
  std::string HOST;                 // address the server listens on
  product::Window WINDOW;
  std::string APP_MODULE = "app.main";
  const product::Product* _PRODUCT = nullptr;
  std::string _VERSION = "?";
};
Stan& stan();
// The product main() was given; throws std::runtime_error before that.
const product::Product& produkt();

// Size limit of the launcher log, tested at start and, in the packaged
// build, every second of the run.
inline constexpr std::uintmax_t DZIENNIK_MAKS = 5242880;  // 5 MiB

// Prepares folders and environment: KALVON_LAUNCHER, the data folder (made
// absolute against the working folder, with the one-time move of the
// earlier layout), HOST from "lan_enabled", and {prefix}_HOST /
// {prefix}_PORT, then moves into the code folder. Throws
// std::filesystem::filesystem_error when the support or data folder cannot
// be created.
void setup_env();

// Copies the data folder of the earlier layout, `dawne`, to `data` (times and
// permissions kept) and renames it to "{dawne}.przeniesione", when `data`
// does not exist yet and the two differ. A failure ends the move quietly.
void przenies_dawne_dane(const std::filesystem::path& dawne, const std::filesystem::path& data);

// The code folder: the folder that holds the program's app/ and static/ in
// the packaged build, the kalvon_core folder in a run from the source tree.
std::string base_dir();
// The product's support folder, created when missing.
std::string support_dir();
// The launcher log's path (its folder is created when missing).
std::string log_path();
// "http://127.0.0.1:{PORT}", whatever address the server listens on.
std::string url();
std::string local_version();

// Renames `sciezka` to "{sciezka}.1" when it is larger than `maks` bytes;
// true when it did. Every file-system failure gives false.
bool obroc_dziennik(const std::string& sciezka, std::uintmax_t maks = DZIENNIK_MAKS);

// Bounds the launcher log `sciezka` during a run of the packaged build (its
// thread "kalvon-dziennik" calls this every second): a log grown past `maks`
// becomes "{sciezka}.1" as at start, and the fresh log begins with a line
// that says where the earlier records are. `poprzedni_obrot` holds the local
// time of this run's previous rotation (empty before the first); when there
// was one, the copy replaced held records of this run, and the line says that
// they are gone. True when it rotated.
bool ogranicz_dziennik_w_trakcie(const std::string& sciezka, std::string& poprzedni_obrot,
                                 std::uintmax_t maks = DZIENNIK_MAKS);

// The failure's kind and message, for log lines.
std::string opisz_blad(std::exception_ptr failure);

// Replaces the content of the launcher's state file `sciezka` with `tresc`:
// written beside as "{sciezka}.nowy" and renamed over it, so that a run that
// ends midway leaves the earlier content. Throws std::runtime_error or
// std::filesystem::filesystem_error on failure, leaving no "{sciezka}.nowy".
void zapisz_plik_stanu(const std::string& sciezka, std::string_view tresc);
// Deletes the state file `sciezka`; a failure (a missing file too) is ignored.
void usun_plik_stanu(const std::string& sciezka);

}  // namespace kalvon_core::desktop_shell
