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
// unused form of `nazwa` and records it under `id_wysylki` (16 hex digits
// the page chose; empty: the program chooses); returns the record as the
// list shows it. Throws HttpError 400 for a malformed id and 409 when that
// upload was cancelled (see `usun`) or its id is taken. The received file is
// gone afterwards, whatever happened.
kalvon_core::json przyjmij(const std::filesystem::path& odebrany, const std::string& nazwa,
                           const std::string& id_wysylki = "");

// What a run that ended mid-upload left, cleared at the start before the
// server serves, when no upload of this run can be under way: the parts in
// the receiving folder go. A file in the upload folder is never deleted
// here: one that no record names (a repair restored an older database, or a
// run ended between the file's rename and its record; a file gets its final
// name only when whole) is recorded again under its name on disk, with its
// size and time, so that the user sees it, can delete it, and the retention
// sweep ages it as any other. Throws when the registry cannot be read or
// written.
void usun_pozostalosci();

// Removes upload `id` with its file. An id not (yet) recorded is remembered
// as cancelled, so an upload of that id that is still being taken in leaves
// nothing behind.
void usun(const std::string& id);

// The results: the regular files directly in the output folder, newest
// first, with names, sizes and dates.
kalvon_core::json wyniki();

// Uploads: POST "/api/pliki?nazwa=...[&id=...]" (the body is the file, at most
// `limit_bajtow` bytes), GET "/api/pliki" (list), GET and DELETE
// "/api/pliki/{id}". Results: GET "/api/wyniki" (list) and GET
// "/api/wyniki/{nazwa}".
void zarejestruj_trasy(kalvon_core::web::App& app, std::uint64_t limit_bajtow);

}  // namespace arkadon::app::pliki
