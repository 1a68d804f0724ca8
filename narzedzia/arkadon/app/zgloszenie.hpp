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

// GET "/api/zgloszenie": builds the package in a working folder of the
// support folder and streams it as "zgloszenie-{slug}-{stamp}.zip".
void zarejestruj_trasy(kalvon_core::web::App& app);

}  // namespace arkadon::app::zgloszenie
