// The user's files: uploads (taken in as a stream, stored under safe names,
// recorded in the upload registry) and results (the files of the output
// folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "kalvon_core/json.hpp"
#include "kalvon_core/web.hpp"

namespace arkadon::app::pliki {

// Moves the received file `odebrany` into the upload folder under a safe,
// unused form of `nazwa` and records it; returns the record as the list
// shows it. The received file is gone afterwards, whatever happened.
kalvon_core::json przyjmij(const std::filesystem::path& odebrany, const std::string& nazwa);

// The results: the regular files directly in the output folder, newest
// first, with names, sizes and dates.
kalvon_core::json wyniki();

// Uploads: POST "/api/pliki?nazwa=..." (the body is the file, at most
// `limit_bajtow` bytes), GET "/api/pliki" (list), GET and DELETE
// "/api/pliki/{id}". Results: GET "/api/wyniki" (list) and GET
// "/api/wyniki/{nazwa}".
void zarejestruj_trasy(kalvon_core::web::App& app, std::uint64_t limit_bajtow);

}  // namespace arkadon::app::pliki
