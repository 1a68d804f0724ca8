// The check of a tool's SQLite database before its first opening: a damaged
// file is set aside (never deleted) with its side files, the newest healthy
// backup takes its place, and a one-time repair report is written for the
// interface, which reads and confirms it through two routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kalvon_core/json.hpp"
#include "kalvon_core/system.hpp"
#include "kalvon_core/web.hpp"

namespace kalvon_core::naprawa_bazy {

// Checks the database at `db_path` and repairs it from the newest healthy
// backup in `folder_kopii`. Returns the repair report when the database was
// found damaged (restored or not), or when a repair that a kill cut short was
// finished; nothing when it was missing, empty, healthy, or could not be
// judged (locked longer than `busy_timeout`, unreadable). A set-aside copy
// never replaces an earlier one. Must run before the process opens its first
// connection to the database. Throws std::bad_alloc when SQLite runs out of
// memory and std::filesystem::filesystem_error when the damaged file cannot
// be set aside (the database and its side files are then left as they were)
// or the restored file cannot be put in its place (the next check finishes
// the repair).
std::optional<json> sprawdz_i_napraw(const std::string& db_path, const std::string& folder_kopii,
                                     const std::vector<std::string>& wymagane = {"settings"},
                                     std::chrono::milliseconds busy_timeout = std::chrono::seconds(10));

// The path of the repair report: `db_path` followed by ".naprawa.json".
// Tools read it to send the report along when a user asks for help.
std::string plik_informacji(const std::string& db_path);

// One backup archive and its modification time in seconds since 1970-01-01
// UTC (the file clock of the standard library ends in 2262).
struct Kopia {
  std::filesystem::path plik;
  std::int64_t zmieniona;
};

// The backup archives of `folder_kopii`, newest first: entries named "*.zip"
// (regardless of case on Windows), except those whose names begin with a dot.
// A missing or unreadable folder gives an empty list. These are the archives
// the repair tries, so a tool lists its backups by the same rule.
std::vector<Kopia> lista_kopii(const std::filesystem::path& folder_kopii, System system = this_system);

// The parsed repair report of `db_path`; nothing when there is none or it
// cannot be read or is not valid UTF-8 JSON.
std::optional<json> odczytaj(const std::string& db_path);

// Removes the repair report of `db_path`; ignores every failure, a missing
// file included.
void przeczytane(const std::string& db_path);

// Registers GET "/api/naprawa-bazy" and POST "/api/naprawa-bazy/przeczytane"
// at the front of `app`'s route table (GET first). `db_path_fn` gives the
// checked database's path, asked anew on every request.
void zarejestruj_trasy(web::App& app, std::function<std::string()> db_path_fn);

}  // namespace kalvon_core::naprawa_bazy
