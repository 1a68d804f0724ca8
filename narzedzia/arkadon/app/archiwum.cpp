// The one ZIP writer of the application, on libzip.
#include "app/archiwum.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <stdexcept>
#include <system_error>

#include "app/wspolne.hpp"

namespace arkadon::app {
namespace {

namespace fs = std::filesystem;

// A failure with the system's error code is the file system's, which the
// error net turns into advice; libzip's own text goes to the log only.
[[noreturn]] void zglos(zip_error_t* blad, const fs::path& archiwum) {
  const std::string opis = fmt::format("zip {}: {}", utf8_text(archiwum), zip_error_strerror(blad));
  const int systemowy = zip_error_system_type(blad) == ZIP_ET_SYS ? zip_error_code_system(blad) : 0;
  zip_error_fini(blad);
  if (systemowy) throw fs::filesystem_error(opis, archiwum, std::error_code(systemowy, std::generic_category()));
  throw std::runtime_error(opis);
}

}  // namespace

void zapisz_zip(const fs::path& archiwum, const std::vector<Czlonek>& czlonkowie) {
  int kod = 0;
  zip_t* zip = zip_open(utf8_text(archiwum).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &kod);
  if (!zip) {
    zip_error_t blad;
    zip_error_init_with_code(&blad, kod);
    zglos(&blad, archiwum);
  }
  const auto porzuc = [&] {
    zip_error_t blad;
    zip_error_init(&blad);
    zip_error_set(&blad, zip_error_code_zip(zip_get_error(zip)), zip_error_code_system(zip_get_error(zip)));
    zip_discard(zip);
    zglos(&blad, archiwum);
  };
  for (const Czlonek& czlonek : czlonkowie) {
    zip_source_t* zrodlo = zip_source_file(zip, utf8_text(czlonek.plik).c_str(), 0, -1);
    if (!zrodlo) porzuc();
    const zip_int64_t indeks = zip_file_add(zip, czlonek.nazwa.c_str(), zrodlo, ZIP_FL_ENC_UTF_8);
    if (indeks < 0) {
      zip_source_free(zrodlo);
      porzuc();
    }
    if (zip_set_file_compression(zip, static_cast<zip_uint64_t>(indeks), ZIP_CM_DEFLATE, 1) != 0) porzuc();
  }
  // zip_close reads the files only now, and on failure leaves the archive's
  // temporary file removed and `zip` open.
  if (zip_close(zip) != 0) porzuc();
}

}  // namespace arkadon::app
