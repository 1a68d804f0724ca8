// How failures reach a person: exceptions that carry a finished Polish
// sentence, plain advice for the file-system failures a user can fix, the
// error net of a hosted application's HTTP API (with error signs that lead to
// the log record), and the download header that carries Polish file names.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "kalvon_core/system.hpp"
#include "kalvon_core/web.hpp"

namespace kalvon_core::errors {

// A failure the user caused and can put right. The message, whole, is the
// Polish sentence shown to the user, saying what to do; nothing else travels
// with it. The HTTP error net answers it without an error sign.
class UserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An optional component (OCR engine, office converter, barcode reader) that
// is absent; its message comes from brak_skladnika. Handled as a UserError.
class DependencyMissing : public UserError {
 public:
  using UserError::UserError;
};

// An operating-system failure as the core library reports it: the errno-style
// code, plus the native Windows error code where the system gave one and the
// path of the file concerned where there is one.
class OsError : public std::system_error {
 public:
  OsError(std::error_code code, const std::string& what, std::filesystem::path path = {},
          std::optional<int> windows_code = std::nullopt);
  const std::filesystem::path& path() const { return path_; }
  std::optional<int> windows_code() const { return windows_code_; }

 private:
  std::filesystem::path path_;
  std::optional<int> windows_code_;
};

// The message of a DependencyMissing for component `co` (a masculine noun,
// it opens the sentence). The packaged build says the package is incomplete;
// a run from source gives the instruction `jak_ze_zrodel`.
std::string brak_skladnika(std::string_view co, std::string_view jak_ze_zrodel,
                           bool spakowany = packaged_build());

// True when `tekst` reads as an English message from inside a library rather
// than one of our Polish messages: no Polish letter or „” quote, and at least
// two English function words.
bool wyglada_na_obcy(std::string_view tekst);

// True when `failure` is an operating-system error that means a full disk:
// the errno-style code ENOSPC, or the native Windows code 112 (disk full) or
// 39 (handle disk full), which Windows gives where the C runtime would say
// ENOSPC. The error net answers such a failure with 507 and the advice.
bool pelny_dysk(const std::exception& failure);

// Polish advice for a file held open by another program, a full disk or
// missing rights, naming the file or folder where the failure names a path;
// the empty text for any other failure. Only std::system_error (and so
// std::filesystem::filesystem_error and OsError) is looked at. Never throws.
std::string rada_dla_systemu_plikow(const std::exception& failure, System system = this_system);

// Where the log lives, for the "Log:" line of error messages: absent, a fixed
// path, or an operation asked anew for every message (a failure of it, or an
// empty answer, leaves the line out).
using SciezkaLogu = std::variant<std::monostate, std::string, std::function<std::string()>>;

// Seconds on a monotonic clock; tests pass their own.
using Zegar = std::function<double()>;

// Installs the error net on `app`: appends POST "/api/blad-okna" (window
// error reports) at the end of the route table, and answers every HTTP error
// with an English or router detail, every UserError (with status
// `kod_uzytkownika`), every validation failure and every other failure with
// a Polish `detail`, plus an `error_id` sign under which a record goes to
// "kalvon.bledy". Every sign shown with a failed request has its record. Per
// fixed 60-second window at most 20 window reports are written (the rest keep
// their signs but are left out, and the next record written tells how many
// were); warnings and error records past 60 a minute each are written
// shortened: their first line, with at most 200 characters of each text.
// Call it before mounting files at "/", which would hide the report route.
void zarejestruj_obsluge_bledow(web::App& app, SciezkaLogu sciezka_logu = {}, int kod_uzytkownika = 422,
                                Zegar zegar = {});

// Writes an error record of `failure`, which happened outside any HTTP
// request (in background work; `co` says what failed, in Polish), to
// "kalvon.bledy" under a new error sign, as the error net records an
// unforeseen failure, and returns the sign (8 lowercase hexadecimal digits)
// for the message the user sees. Never throws.
std::string zanotuj_blad(std::string_view co, const std::exception& failure);

// Makes the logger "kalvon.bledy" append its records to the file `sciezka`
// (the launcher log that the messages name), opened anew for every record so
// that a log renamed aside is followed by a fresh file, in place of the
// standard error stream. Throws spdlog::spdlog_ex when the file cannot be
// opened; the records then keep going where they went.
void skieruj_dziennik_bledow(const std::filesystem::path& sciezka);

// The Content-Disposition header of a download of `nazwa` (a name or path,
// whose last component by `system`'s rules is used; empty gives "plik"):
// an ASCII fallback in filename and the exact UTF-8 name in filename*.
// The value is pure ASCII whatever the input. "inline" when !zalacznik.
web::Headers naglowek_pobierania(const std::optional<std::string>& nazwa, bool zalacznik = true,
                                 System system = this_system);

}  // namespace kalvon_core::errors
