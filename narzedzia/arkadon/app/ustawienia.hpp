// Arkadon's program settings: their defaults, which of them the interface
// may change and to what, and the routes that read and change them.
#pragma once

#include <cstdint>
#include <string>

#include "kalvon_core/json.hpp"
#include "kalvon_core/web.hpp"

namespace arkadon::app::ustawienia {

using kalvon_core::json;

// The settings with their defaults, in the order the interface shows them:
// "lan_full_access" (the launcher listens on the network from the next
// start), "uploads_keep_days" and "output_keep_days" (days uploads and
// results are kept), "backups_keep" (archives kept), "upload_limit_mb" (the
// largest upload, from the next start).
json domyslne();

// The settings in force: the defaults overlaid by what is stored.
json obecne();

// Checks every member of `zmiany` that names a setting and stores them all;
// returns the new settings. A value out of its range throws
// errors::UserError with a Polish sentence, and then nothing changes.
// Members that name no setting are ignored.
json zmien(const json& zmiany);

// The whole-number setting `klucz` of `ustawienia`; its default when the
// stored value is no whole number in its range (a hand-edited database).
std::int64_t liczba(const json& ustawienia, const std::string& klucz);

// GET "/api/ustawienia" (the settings) and POST "/api/ustawienia" (a map of
// changes; answers the new settings).
void zarejestruj_trasy(kalvon_core::web::App& app);

}  // namespace arkadon::app::ustawienia
