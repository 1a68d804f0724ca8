// The check of a tool's SQLite database before its first opening: a damaged
// file is set aside (never deleted) with its side files, the newest healthy
// backup takes its place, and a one-time repair report is written for the
// interface, which reads and confirms it through two routes.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kalvon_core/json.hpp"
#include "kalvon_core/web.hpp"

namespace kalvon_core::naprawa_bazy {

// Checks the database at `db_path` and repairs it from the newest healthy
// backup in `folder_kopii`. Returns the repair report when the database was
// found damaged (restored or not); nothing when it was missing, empty,
// healthy, or could not be judged (locked, unreadable). Must run before the
// process opens its first connection to the database. Throws when SQLite runs
// out of memory and when the damaged file cannot be set aside.
std::optional<json> sprawdz_i_napraw(const std::string& db_path, const std::string& folder_kopii,
                                     const std::vector<std::string>& wymagane = {"settings"},
                                     std::chrono::milliseconds busy_timeout = std::chrono::seconds(10));

// Registers GET "/api/naprawa-bazy" and POST "/api/naprawa-bazy/przeczytane"
// at the front of `app`'s route table (GET first). `db_path_fn` gives the
// checked database's path, asked anew on every request.
void zarejestruj_trasy(web::App& app, std::function<std::string()> db_path_fn);

}  // namespace kalvon_core::naprawa_bazy
