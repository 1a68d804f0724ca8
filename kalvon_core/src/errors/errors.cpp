// The errors module's pure functions: messages for missing components, the
// test for English library messages, file-system advice, and the download
// header. The HTTP error net lives in obsluga_bledow.cpp.
#include "kalvon_core/errors.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "kalvon_core/utf8_paths.hpp"
#include "tekst.hpp"

namespace kalvon_core::errors {

namespace {

// English function words that never occur in our own messages; two of them
// in one text mark it as a library's message. (Named without the leading
// underscore: an underscore before a capital is reserved in C++.)
constexpr std::array<std::string_view, 60> ANGIELSKIE = {
    "the",     "could",   "cannot",     "can't",   "invalid",    "expected", "must",       "object",
    "argument", "convert", "unknown",    "unsupported", "failed", "error",    "is",         "of",
    "for",     "has",     "with",       "and",     "not",        "an",       "be",         "are",
    "was",     "does",    "from",       "value",   "string",     "int",      "float",      "none",
    "got",     "unexpected", "keyword", "index",   "out",        "range",    "key",        "missing",
    "required", "type",   "unable",     "find",    "literal",    "base",     "line",       "column",
    "char",    "identify", "image",     "stream",  "trailer",    "dictionary", "damaged",  "file",
    "no",      "such",    "permission", "denied"};

// Any of these marks a text as ours, whatever else it holds.
constexpr std::array<std::string_view, 20> POLSKIE_ZNAKI = {
    "ą", "ć", "ę", "ł", "ń", "ó", "ś", "ź", "ż", "Ą", "Ć", "Ę", "Ł", "Ń", "Ó", "Ś", "Ź", "Ż", "„", "”"};

constexpr int WINDOWS_SHARING_VIOLATION = 32;
constexpr int WINDOWS_LOCK_VIOLATION = 33;
constexpr int WINDOWS_HANDLE_DISK_FULL = 39;
constexpr int WINDOWS_DISK_FULL = 112;

// The native Windows error code that `blad` carries, where it carries one.
std::optional<int> kod_windows(const std::system_error& blad) {
  if (const auto* nasz = dynamic_cast<const OsError*>(&blad); nasz && nasz->windows_code()) return nasz->windows_code();
  // On Windows itself the system category holds the native code.
  if constexpr (this_system == System::Windows) {
    if (blad.code().category() == std::system_category()) return blad.code().value();
  }
  return std::nullopt;
}

struct CzesciSciezki {
  std::string folder;  // the directory part, empty when there is none
  std::string nazwa;   // the last component, empty for a path ending in a separator
};

// Splits a path by the rules of `system`: on Windows both "\\" and "/"
// separate components and a drive prefix belongs to the folder; elsewhere
// only "/" separates. Trailing separators of the folder go, unless it is the
// root itself.
CzesciSciezki rozdziel_sciezke(std::string_view sciezka, System system) {
  bool windows = system == System::Windows;
  auto separator = [windows](char c) { return c == '/' || (windows && c == '\\'); };
  std::string_view naped;
  if (windows && sciezka.size() >= 2 && sciezka[1] == ':' &&
      ((sciezka[0] >= 'A' && sciezka[0] <= 'Z') || (sciezka[0] >= 'a' && sciezka[0] <= 'z'))) {
    naped = sciezka.substr(0, 2);
    sciezka.remove_prefix(2);
  }
  std::size_t koniec_folderu = sciezka.size();
  while (koniec_folderu > 0 && !separator(sciezka[koniec_folderu - 1])) --koniec_folderu;
  std::string_view folder = sciezka.substr(0, koniec_folderu);
  std::size_t bez_separatorow = folder.size();
  while (bez_separatorow > 0 && separator(folder[bez_separatorow - 1])) --bez_separatorow;
  if (bez_separatorow > 0) folder = folder.substr(0, bez_separatorow);
  return {std::string(naped) + std::string(folder), std::string(sciezka.substr(koniec_folderu))};
}

bool litera_slowa(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\'';
}

// NFKD of `tekst`; the text itself when it is not valid UTF-8. The length
// is given, so a NUL inside the text is a character like any other.
std::string nfkd(const std::string& tekst) {
  utf8proc_uint8_t* bufor = nullptr;
  const utf8proc_ssize_t dlugosc =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(tekst.data()), static_cast<utf8proc_ssize_t>(tekst.size()),
                   &bufor, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT));
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> wynik(bufor, &std::free);
  if (dlugosc < 0) return tekst;
  return std::string(reinterpret_cast<const char*>(wynik.get()), static_cast<std::size_t>(dlugosc));
}

// The name for old clients: plain printable ASCII without quote or backslash.
std::string nazwa_zapasowa(const std::string& nazwa) {
  std::string ascii;
  for (char c : nfkd(nazwa)) {
    auto bajt = static_cast<unsigned char>(c);
    if (bajt >= 128) continue;
    ascii += (bajt < 33 || bajt > 126 || c == '"' || c == '\\') ? '_' : c;
  }
  auto brzeg = [](char c) { return c == '_' || c == ' '; };
  auto od = std::find_if_not(ascii.begin(), ascii.end(), brzeg);
  auto do_ = std::find_if_not(ascii.rbegin(), std::make_reverse_iterator(od), brzeg).base();
  std::string wynik(od, do_);
  return wynik.empty() ? "plik" : wynik;
}

}  // namespace

OsError::OsError(std::error_code code, const std::string& what, std::filesystem::path path,
                 std::optional<int> windows_code)
    : std::system_error(code, what), path_(std::move(path)), windows_code_(windows_code) {}

std::string brak_skladnika(std::string_view co, std::string_view jak_ze_zrodel, bool spakowany) {
  if (spakowany)
    return fmt::format(
        "{} powinien być w paczce programu, a go nie ma — paczka jest niekompletna. "
        "Pobierz program ponownie albo napisz do nas.",
        co);
  return fmt::format("{} jest niedostępny. Przy uruchomieniu z kodu źródłowego: {}", co, jak_ze_zrodel);
}

bool wyglada_na_obcy(std::string_view tekst) {
  for (std::string_view znak : POLSKIE_ZNAKI)
    if (tekst.find(znak) != std::string_view::npos) return false;

  int angielskich = 0;
  std::size_t i = 0;
  while (i < tekst.size()) {
    if (!litera_slowa(tekst[i])) {
      ++i;
      continue;
    }
    std::string slowo;
    for (; i < tekst.size() && litera_slowa(tekst[i]); ++i)
      slowo += static_cast<char>(tekst[i] >= 'A' && tekst[i] <= 'Z' ? tekst[i] - 'A' + 'a' : tekst[i]);
    if (std::find(ANGIELSKIE.begin(), ANGIELSKIE.end(), slowo) != ANGIELSKIE.end()) ++angielskich;
  }
  return angielskich >= 2;
}

bool pelny_dysk(const std::exception& failure) {
  const auto* blad = dynamic_cast<const std::system_error*>(&failure);
  if (!blad) return false;
  const std::optional<int> windows = kod_windows(*blad);
  return blad->code() == std::errc::no_space_on_device || windows == WINDOWS_DISK_FULL ||
         windows == WINDOWS_HANDLE_DISK_FULL;
}

std::string rada_dla_systemu_plikow(const std::exception& failure, System system) {
  const auto* blad = dynamic_cast<const std::system_error*>(&failure);
  if (!blad) return "";

  std::string sciezka;
  if (const auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(blad)) {
    sciezka = utf8_text(fs->path1());
  } else if (const auto* nasz = dynamic_cast<const OsError*>(blad)) {
    sciezka = utf8_text(nasz->path());
  }
  const std::optional<int> windows = kod_windows(*blad);
  auto [folder, plik] = rozdziel_sciezke(sciezka, system);

  if (windows == WINDOWS_SHARING_VIOLATION || windows == WINDOWS_LOCK_VIOLATION) {
    std::string nazwa = plik.empty() ? "" : fmt::format(" „{}”", plik);
    return fmt::format(
        "Plik{} jest otwarty w innym programie (np. w Acrobacie albo w podglądzie). "
        "Zamknij go tam i spróbuj jeszcze raz.",
        nazwa);
  }

  std::string gdzie = folder.empty() ? "" : fmt::format(" ({})", folder);
  const std::error_code& kod = blad->code();
  if (pelny_dysk(failure))
    return fmt::format(
        "Na dysku zabrakło miejsca{}. Zwolnij miejsce — np. usuń stare pliki wynikowe albo kopie "
        "zapasowe — i wykonaj operację jeszcze raz. Ponowienie bez tego nic nie da.",
        gdzie);
  if (kod == std::errc::permission_denied || kod == std::errc::operation_not_permitted) {
    std::string rada = fmt::format(
        "Program nie ma uprawnień do zapisu w tym miejscu{}. Sprawdź uprawnienia folderu albo wskaż "
        "w Ustawieniach inny folder.",
        gdzie);
    if (system == System::MacOS)
      rada += " Na macOS może to też być ochrona prywatności (Ustawienia systemowe → Prywatność i "
              "ochrona → Pełny dostęp do dysku).";
    else if (system == System::Windows)
      rada += " Jeśli plik jest otwarty w innym programie (np. w Acrobacie), zamknij go tam.";
    return rada;
  }
  return "";
}

web::Headers naglowek_pobierania(const std::optional<std::string>& nazwa, bool zalacznik, System system) {
  std::string plik = rozdziel_sciezke(nazwa.value_or(""), system).nazwa;
  if (plik.empty()) plik = "plik";
  // The extended parameter's value: every byte outside the unreserved set as %XX.
  std::string wartosc = fmt::format("{}; filename=\"{}\"; filename*=UTF-8''{}",
                                    zalacznik ? "attachment" : "inline", nazwa_zapasowa(plik),
                                    percent_encode(plik));
  return web::Headers{{"Content-Disposition", wartosc}};
}

}  // namespace kalvon_core::errors
