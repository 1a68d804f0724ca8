// ZIP archives the application writes: backups and the support package.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace arkadon::app {

// A file on disk and the name it gets in the archive.
struct Czlonek {
  std::string nazwa;
  std::filesystem::path plik;
};

// Writes the new archive `archiwum`, replacing a file of that name, with
// `czlonkowie` in their order, names in UTF-8, deflated at the fastest level
// (a database packs nearly as small with it as with the default, in about
// half the time). The files are streamed through the compressor, so memory
// stays small whatever their size. The archive is written under a temporary
// name beside `archiwum` and renamed at the end, so a failure leaves no
// half archive under that name. Throws std::filesystem::filesystem_error
// with the system's code for a failure of the file system (a full disk or
// missing rights among them), std::runtime_error for any other.
void zapisz_zip(const std::filesystem::path& archiwum, const std::vector<Czlonek>& czlonkowie);

}  // namespace arkadon::app
