// Small pieces the application's modules share: times as the interface
// shows them, file stamps, identifiers, and files offered for download.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kalvon_core/json.hpp"
#include "kalvon_core/web.hpp"

namespace arkadon::app {

// A path from UTF-8 text and back: file names carry Polish letters.
std::filesystem::path sciezka(std::string_view utf8);
std::string tekst(const std::filesystem::path& sciezka);

// A file's modification time as local "YYYY-MM-DDTHH:MM:SS".
std::string czas_pliku(std::filesystem::file_time_type czas);

// The current local time as "YYYYMMDD-HHMMSS", for file names.
std::string znacznik_teraz();

// 16 random lowercase hexadecimal digits.
std::string losowy_identyfikator();

// {"nazwa", "rozmiar", "kiedy"} of the file `plik` as the lists show it.
kalvon_core::json opis_pliku(const std::filesystem::directory_entry& plik);

// Answers with the file `plik` as a download named `nazwa` (Polish letters
// intact), streamed from disk.
void wyslij_plik(kalvon_core::web::Response& res, const std::filesystem::path& plik, const std::string& nazwa);

}  // namespace arkadon::app
