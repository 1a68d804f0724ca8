// The support package: one ZIP a user sends us when asking for help. It
// holds the launcher log with its previous copy, the repair report and the
// set-aside databases' names, the versions, the system, the settings and
// the list of backups; never a customer's file, never the database.
#pragma once

#include <filesystem>

#include "kalvon_core/web.hpp"

namespace arkadon::app::zgloszenie {

// Writes the support package to `archiwum`. Throws
// std::filesystem::filesystem_error or std::runtime_error when it cannot.
void zbuduj(const std::filesystem::path& archiwum);

// Removes every package and what a package being built leaves meanwhile
// (the copy of the log, the partial archive); called at the start before
// the server serves, when all of them belong to runs that ended. Failures
// are ignored.
void usun_pozostalosci();

// POST "/api/zgloszenie" builds a package (one at a time: 409 while one is
// being built) in the support folder and answers {"adres", "nazwa"};
// GET "/api/zgloszenie/{id}" (the "adres") streams it as
// "zgloszenie-{slug}-{stamp}.zip" for ten minutes or until the next package.
void zarejestruj_trasy(kalvon_core::web::App& app);

}  // namespace arkadon::app::zgloszenie
