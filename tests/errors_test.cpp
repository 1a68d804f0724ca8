// The errors module's pure functions: missing-component messages, the
// English-message test, file-system advice and the download header.
#include "kalvon_core/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "kalvon_core/utf8_paths.hpp"

using namespace kalvon_core;
using namespace kalvon_core::errors;

// Whether the build is the packaged one decides the message: true says the package is incomplete
// and drops the install hint, false puts the hint after a fixed sentence.
TEST(errors_test, brak_skladnika_depends_only_on_the_packaged_build) {
  EXPECT_EQ(brak_skladnika("Tesseract", "zainstaluj pakiet tesseract-ocr.", true),
            "Tesseract powinien być w paczce programu, a go nie ma — paczka jest niekompletna. "
            "Pobierz program ponownie albo napisz do nas.");
  EXPECT_EQ(brak_skladnika("Tesseract", "zainstaluj pakiet tesseract-ocr.", false),
            "Tesseract jest niedostępny. Przy uruchomieniu z kodu źródłowego: zainstaluj pakiet tesseract-ocr.");
  // An empty hint is added as it stands, so the message still ends with the colon and a space.
  EXPECT_EQ(brak_skladnika("LibreOffice", "", false),
            "LibreOffice jest niedostępny. Przy uruchomieniu z kodu źródłowego: ");
}

TEST(errors_test, dependency_missing_is_a_user_error) {
  try {
    // The catch takes UserError, so DependencyMissing must derive from it, and what() gives back
    // the built message unchanged.
    throw DependencyMissing(brak_skladnika("Czytnik kodów", "apt install zxing", false));
  } catch (const UserError& e) {
    EXPECT_EQ(std::string(e.what()), "Czytnik kodów jest niedostępny. Przy uruchomieniu z kodu źródłowego: apt install zxing");
  }
}

TEST(errors_test, wyglada_na_obcy_counts_english_function_words) {
  // Each row pairs a text with whether wyglada_na_obcy should judge it to be English.
  static const struct {
    const char* tekst;
    bool obcy;
  } cases[] = {
      {"Not Found", false},                    // one listed word: not
      {"Method Not Allowed", false},
      {"Field required", false},
      {"Permission denied", true},
      {"No such file or directory", true},     // no, such, file
      {"error error", true},                   // a repeated word counts again
      {"ERROR: FILE", true},                   // case does not matter
      {"error42file", true},                   // digits separate words
      {"The file is damaged ż", false},        // one Polish letter makes it ours
      {"The file is „damaged", false},
      {"The file is damaged – sorry", true},   // a dash is not a Polish character
      {"'the' 'and'", false},                  // quotes stay part of the word
      {"can't find it", true},                 // can't is one listed word
      {"can\u2019t find it", false},           // the typographic apostrophe separates: can, t, find
      {"Plik nie jest PDF-em, wybierz inny", false},
      {"Nie udało się otworzyć pliku: file is damaged", false},
      {"", false},
      {"  \n\t ", false},
  };
  // The rows show one listed word is not enough and two are; any Polish letter or the „ quote
  // makes the text Polish, and blank text is never foreign.
  for (const auto& c : cases) EXPECT_EQ(wyglada_na_obcy(c.tekst), c.obcy) << c.tekst;
}

namespace {

// Both endings start with ". " because the sentence before them ends either with the folder in
// parentheses or with no folder at all.
const std::string RADA_PELNY_DYSK_KONIEC =
    ". Zwolnij miejsce — np. usuń stare pliki wynikowe albo kopie zapasowe — i wykonaj operację jeszcze "
    "raz. Ponowienie bez tego nic nie da.";
const std::string RADA_UPRAWNIENIA_KONIEC =
    ". Sprawdź uprawnienia folderu albo wskaż w Ustawieniach inny folder.";

// Builds a filesystem_error whose code has the generic category, so errno values such as ENOSPC
// match; the "op" text takes no part in any expected message.
std::filesystem::filesystem_error blad_pliku(int kod, const char* sciezka) {
  return std::filesystem::filesystem_error("op", utf8_path(sciezka), std::error_code(kod, std::generic_category()));
}

}  // namespace

TEST(errors_test, rada_dla_systemu_plikow_names_the_fault_and_the_folder) {
  using Blad = std::function<std::unique_ptr<std::exception>()>;
  // The table holds factories rather than exceptions, so each row builds a fresh object of its own
  // dynamic type, passed on only as std::exception&.
  auto pliku = [](int kod, const char* sciezka) -> Blad {
    return [=] { return std::make_unique<std::filesystem::filesystem_error>(blad_pliku(kod, sciezka)); };
  };
  // Builds an OsError carrying an optional Windows code beside the errno-style one.
  auto systemu = [](int kod, const char* sciezka, std::optional<int> windows) -> Blad {
    return [=] {
      return std::make_unique<OsError>(std::error_code(kod, std::generic_category()), "op", utf8_path(sciezka), windows);
    };
  };
  // EACCES and EPERM expect the same text, which names the parent folder: "/srv/wyniki/a.pdf"
  // gives "(/srv/wyniki)".
  const std::string uprawnienia = "Program nie ma uprawnień do zapisu w tym miejscu (/srv/wyniki)" + RADA_UPRAWNIENIA_KONIEC;
  // An empty rada means no advice; ENOENT, a runtime_error whose text reads like a full disk, and
  // a UserError all get none, because the rows are matched by error code, not by message.
  static const struct {
    Blad blad;
    System system;
    std::string rada;
  } cases[] = {
      {pliku(ENOSPC, "/srv/wyniki/a.pdf"), System::Other,
       "Na dysku zabrakło miejsca (/srv/wyniki)" + RADA_PELNY_DYSK_KONIEC},
      {[] { return std::make_unique<std::system_error>(ENOSPC, std::generic_category()); }, System::Other,
       "Na dysku zabrakło miejsca" + RADA_PELNY_DYSK_KONIEC},
      {pliku(ENOSPC, "a.pdf"), System::Other, "Na dysku zabrakło miejsca" + RADA_PELNY_DYSK_KONIEC},
      {pliku(EACCES, "/srv/wyniki/a.pdf"), System::Other, uprawnienia},
      {pliku(EPERM, "/srv/wyniki/a.pdf"), System::Other, uprawnienia},
      {pliku(EACCES, "/srv/wyniki/a.pdf"), System::MacOS,
       uprawnienia + " Na macOS może to też być ochrona prywatności (Ustawienia systemowe → Prywatność i "
                     "ochrona → Pełny dostęp do dysku)."},
      {pliku(EACCES, "/srv/wyniki/a.pdf"), System::Windows,
       uprawnienia + " Jeśli plik jest otwarty w innym programie (np. w Acrobacie), zamknij go tam."},
      // Windows folders keep their drive and take either separator.
      {pliku(EACCES, "C:\\Prace/wyniki\\a.pdf"), System::Windows,
       "Program nie ma uprawnień do zapisu w tym miejscu (C:\\Prace/wyniki)" + RADA_UPRAWNIENIA_KONIEC +
           " Jeśli plik jest otwarty w innym programie (np. w Acrobacie), zamknij go tam."},
      // The sharing or lock violation wins over the errno-style code.
      {systemu(EACCES, "C:\\Prace\\Ulotka.pdf", 32), System::Windows,
       "Plik „Ulotka.pdf” jest otwarty w innym programie (np. w Acrobacie albo w podglądzie). Zamknij go "
       "tam i spróbuj jeszcze raz."},
      {systemu(EACCES, "", 33), System::Windows,
       "Plik jest otwarty w innym programie (np. w Acrobacie albo w podglądzie). Zamknij go tam i spróbuj "
       "jeszcze raz."},
      {systemu(ENOSPC, "/srv/a.pdf", 5), System::Windows,
       "Na dysku zabrakło miejsca (/srv)" + RADA_PELNY_DYSK_KONIEC},
      // Windows' own codes for a full disk, whatever errno-style code came with them.
      {systemu(EIO, "C:\\Dane\\arkadon.sqlite", 112), System::Windows,
       "Na dysku zabrakło miejsca (C:\\Dane)" + RADA_PELNY_DYSK_KONIEC},
      {systemu(EIO, "", 39), System::Windows, "Na dysku zabrakło miejsca" + RADA_PELNY_DYSK_KONIEC},
      {pliku(ENOENT, "/srv/wyniki/a.pdf"), System::Other, ""},
      {[] { return std::make_unique<std::runtime_error>("No space left on device"); }, System::Other, ""},
      {[] { return std::make_unique<UserError>("Wybierz plik PDF."); }, System::Other, ""},
  };
  // A bare "a.pdf" has no folder, so its advice has no parentheses; Windows codes 32 and 33 take
  // precedence over EACCES, and 112 and 39 give the full-disk text even when the code is EIO.
  for (const auto& c : cases) {
    auto blad = c.blad();
    // The exception's what() is printed on failure, since the factory alone does not say which row
    // failed.
    EXPECT_EQ(rada_dla_systemu_plikow(*blad, c.system), c.rada) << blad->what();
    // The error net's 507 goes with the full-disk advice and nothing else.
    EXPECT_EQ(pelny_dysk(*blad), c.rada.starts_with("Na dysku zabrakło miejsca")) << blad->what();
  }
}

// A name gives two forms: a plain ASCII fallback and a percent-encoded UTF-8 one that keeps every
// byte of the last path part.
TEST(errors_test, naglowek_pobierania_carries_the_exact_name_in_ascii) {
  // zalacznik chooses "attachment" or "inline"; system decides whether backslashes and a drive
  // prefix count as separators.
  static const struct {
    std::optional<std::string> nazwa;
    bool zalacznik;
    System system;
    const char* wartosc;
  } cases[] = {
      {"faktury/Ulotka żółta.pdf", true, System::Other,
       "attachment; filename=\"Ulotka_zota.pdf\"; filename*=UTF-8''Ulotka%20%C5%BC%C3%B3%C5%82ta.pdf"},
      {"faktury/Ulotka żółta.pdf", false, System::Other,
       "inline; filename=\"Ulotka_zota.pdf\"; filename*=UTF-8''Ulotka%20%C5%BC%C3%B3%C5%82ta.pdf"},
      {std::nullopt, true, System::Other, "attachment; filename=\"plik\"; filename*=UTF-8''plik"},
      {"", true, System::Other, "attachment; filename=\"plik\"; filename*=UTF-8''plik"},
      {"wyniki/", true, System::Other, "attachment; filename=\"plik\"; filename*=UTF-8''plik"},
      {"łłł", true, System::Other, "attachment; filename=\"plik\"; filename*=UTF-8''%C5%82%C5%82%C5%82"},
      {"100%.pdf", true, System::Other, "attachment; filename=\"100%.pdf\"; filename*=UTF-8''100%25.pdf"},
      {"a\"b\\c.pdf", true, System::MacOS, "attachment; filename=\"a_b_c.pdf\"; filename*=UTF-8''a%22b%5Cc.pdf"},
      {"C:\\a\\b.pdf", true, System::Other,
       "attachment; filename=\"C:_a_b.pdf\"; filename*=UTF-8''C%3A%5Ca%5Cb.pdf"},
      {"C:\\a\\b.pdf", true, System::Windows, "attachment; filename=\"b.pdf\"; filename*=UTF-8''b.pdf"},
      {"C:b.pdf", true, System::Windows, "attachment; filename=\"b.pdf\"; filename*=UTF-8''b.pdf"},
      {"a/b\\c.pdf", true, System::Windows, "attachment; filename=\"c.pdf\"; filename*=UTF-8''c.pdf"},
      {" _x_ ", true, System::Other, "attachment; filename=\"x\"; filename*=UTF-8''%20_x_%20"},
      {"~'(1)!*.pdf", true, System::Other,
       "attachment; filename=\"~'(1)!*.pdf\"; filename*=UTF-8''~%27%281%29%21%2A.pdf"},
      {"a\tb\nc.pdf", true, System::Other, "attachment; filename=\"a_b_c.pdf\"; filename*=UTF-8''a%09b%0Ac.pdf"},
      {std::string("a\0b.pdf", 7), true, System::Other,
       "attachment; filename=\"a_b.pdf\"; filename*=UTF-8''a%00b.pdf"},
      // Compatibility characters fall apart into plain ones; dashes vanish.
      {"ﬁ–½.pdf", true, System::Other,
       "attachment; filename=\"fi12.pdf\"; filename*=UTF-8''%EF%AC%81%E2%80%93%C2%BD.pdf"},
      // Bytes that are no UTF-8 still give a header.
      {"a\xff.pdf", true, System::Other, "attachment; filename=\"a.pdf\"; filename*=UTF-8''a%FF.pdf"},
  };
  // Example: "faktury/Ulotka żółta.pdf" loses its folder; the fallback becomes "Ulotka_zota.pdf",
  // with the space turned to _, ż and ó losing their marks and ł dropped, while the encoded form
  // keeps %C5%BC%C3%B3%C5%82.
  for (const auto& c : cases) {
    web::Headers naglowki = naglowek_pobierania(c.nazwa, c.zalacznik, c.system);
    // Exactly one header must come back, so no case may add or omit headers.
    ASSERT_EQ(naglowki.size(), 1u);
    EXPECT_EQ(naglowki.begin()->first, "Content-Disposition");
    // value_or gives the nullopt row a readable label in the failure output.
    EXPECT_EQ(naglowki.begin()->second, c.wartosc) << c.nazwa.value_or("(brak)");
  }
}
