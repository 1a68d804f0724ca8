// Small pieces the application's modules share: times as the interface
// shows them, file stamps, identifiers, free file names, files offered for
// download, and a scope guard.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "kalvon_core/json.hpp"
#include "kalvon_core/utf8_paths.hpp"
#include "kalvon_core/web.hpp"

namespace arkadon::app {

// A path from UTF-8 text and back: file names carry Polish letters.
using kalvon_core::utf8_path;
using kalvon_core::utf8_text;

// A file's modification time as local "YYYY-MM-DDTHH:MM:SS".
std::string czas_pliku(std::filesystem::file_time_type czas);

// The current local time as "YYYYMMDD-HHMMSS", for file names.
std::string znacznik_teraz();

// 16 random lowercase hexadecimal digits.
std::string losowy_identyfikator();

// {"nazwa", "rozmiar", "kiedy"} of the file `plik` as the lists show it; a
// size or time that cannot be read shows as 0 or "".
kalvon_core::json opis_pliku(const std::filesystem::directory_entry& plik);

// `folder` / `nazwa` when no entry has that name, else the first free of
// "{stem}-2{ext}", "{stem}-3{ext}"... ("ulotka.pdf" → "ulotka-2.pdf"). The
// name is looked at, not taken: where two threads may ask for one name, hold
// a lock across this and the file's creation.
std::filesystem::path wolna_nazwa(const std::filesystem::path& folder, const std::string& nazwa);

// Answers with the file `plik` as a download named `nazwa` (Polish letters
// intact), streamed from disk.
void wyslij_plik(kalvon_core::web::Response& res, const std::filesystem::path& plik, const std::string& nazwa);

// Runs `sprzatanie` when the scope ends, whichever way it ends. It must not
// throw: it runs in a destructor.
template <class Sprzatanie>
class NaKoniec {
 public:
  explicit NaKoniec(Sprzatanie sprzatanie) : sprzatanie_(std::move(sprzatanie)) {}
  ~NaKoniec() { sprzatanie_(); }
  NaKoniec(const NaKoniec&) = delete;
  NaKoniec& operator=(const NaKoniec&) = delete;

 private:
  Sprzatanie sprzatanie_;
};

}  // namespace arkadon::app
