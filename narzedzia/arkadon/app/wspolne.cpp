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

std::filesystem::path sciezka(std::string_view utf8) { return kalvon_core::utf8_path(utf8); }

std::string tekst(const std::filesystem::path& sciezka) { return kalvon_core::utf8_text(sciezka); }

std::string czas_pliku(std::filesystem::file_time_type czas) {
  const auto systemowy = std::chrono::file_clock::to_sys(czas);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}", fmt::localtime(std::chrono::system_clock::to_time_t(
                                                 std::chrono::time_point_cast<std::chrono::system_clock::duration>(systemowy))));
}

std::string znacznik_teraz() { return fmt::format("{:%Y%m%d-%H%M%S}", fmt::localtime(std::time(nullptr))); }

std::string losowy_identyfikator() {
  std::random_device los;
  return fmt::format("{:08x}{:08x}", los(), los());
}

kalvon_core::json opis_pliku(const std::filesystem::directory_entry& plik) {
  // A file removed while the list is made shows as empty rather than
  // failing the whole list.
  std::error_code ec;
  const auto rozmiar = plik.file_size(ec);
  const auto kiedy = plik.last_write_time(ec);
  return {{"nazwa", tekst(plik.path().filename())},
          {"rozmiar", ec ? 0 : rozmiar},
          {"kiedy", ec ? "" : czas_pliku(kiedy)}};
}

void wyslij_plik(kalvon_core::web::Response& res, const std::filesystem::path& plik, const std::string& nazwa) {
  res.headers = kalvon_core::errors::naglowek_pobierania(nazwa);
  res.content_type = kalvon_core::web::content_type_for(plik);
  res.file = plik;
}

}  // namespace arkadon::app
