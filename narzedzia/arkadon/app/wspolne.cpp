// Times, stamps, identifiers and downloads shared by the application's modules.
#include "app/wspolne.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <random>

#include "kalvon_core/errors.hpp"
#include "kalvon_core/utf8_paths.hpp"

namespace arkadon::app {

// Converts to the system clock and then to a time_t, so any fraction of a second is dropped before
// local formatting.
std::string czas_pliku(std::filesystem::file_time_type czas) {
  const auto systemowy = std::chrono::file_clock::to_sys(czas);
  // The cast is needed because to_time_t takes a system_clock time point at that clock's own
  // duration.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}", fmt::localtime(std::chrono::system_clock::to_time_t(
                                                 std::chrono::time_point_cast<std::chrono::system_clock::duration>(systemowy))));
}

std::string znacznik_teraz() { return fmt::format("{:%Y%m%d-%H%M%S}", fmt::localtime(std::time(nullptr))); }

std::string losowy_identyfikator() {
  std::random_device los;
  // Each draw is padded to eight hex digits; with a 32-bit unsigned int, the two draws give the 16
  // digits the download route accepts.
  return fmt::format("{:08x}{:08x}", los(), los());
}

kalvon_core::json opis_pliku(const std::filesystem::directory_entry& plik) {
  // A file removed while the list is made shows as empty rather than
  // failing the whole list.
  std::error_code blad_rozmiaru, blad_czasu;
  const auto rozmiar = plik.file_size(blad_rozmiaru);
  const auto kiedy = plik.last_write_time(blad_czasu);
  return {{"nazwa", utf8_text(plik.path().filename())},
          {"rozmiar", blad_rozmiaru ? 0 : rozmiar},
          {"kiedy", blad_czasu ? "" : czas_pliku(kiedy)}};
}

std::filesystem::path wolna_nazwa(const std::filesystem::path& folder, const std::string& nazwa) {
  const std::filesystem::path pierwsza = folder / utf8_path(nazwa);
  std::filesystem::path kandydat = pierwsza;
  // Stem and extension always come from the first name, so the suffixes never pile up: the third
  // try is "ulotka-3.pdf", not "ulotka-2-3.pdf".
  for (int licznik = 2; std::filesystem::exists(kandydat); ++licznik)
    kandydat = folder / utf8_path(fmt::format("{}-{}{}", utf8_text(pierwsza.stem()), licznik, utf8_text(pierwsza.extension())));
  return kandydat;
}

void wyslij_plik(kalvon_core::web::Response& res, const std::filesystem::path& plik, const std::string& nazwa) {
  // This assignment replaces any headers already set on the response.
  res.headers = kalvon_core::errors::naglowek_pobierania(nazwa);
  res.content_type = kalvon_core::web::content_type_for(plik);
  res.file = plik;
}

}  // namespace arkadon::app
