// Safe file names, bare names by system, output paths and unique stamps.
#include <gtest/gtest.h>

#include <fstream>
#include <cctype>

#include "kalvon_core/product.hpp"
#include "kalvon_core/store.hpp"
#include "support/shape.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace store = kalvon_core::store;
using kalvon_core::System;

namespace {

using kalvon_test::has_shape;

std::string repeat(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

}  // namespace

TEST(SafeName, CleansUserTextIntoAFileName) {
  const std::string x79(79, 'x');
  const struct {
    std::string input, expected;
  } cases[] = {
      {"Ulotka żółta.pdf", "Ulotka żółta.pdf"},
      {"Oferta  2024  -  wersja  (1).pdf", "Oferta 2024 - wersja (1).pdf"},
      {"Raport: Q1/Q2 (final)?", "Raport Q1_Q2 (final)"},
      {"../../etc/passwd", "etc_passwd"},
      {"Ćwiczenia — wersja „A”.pdf", "Ćwiczenia wersja A_.pdf"},
      {"Ćwiczenia – wersja A.pdf", "Ćwiczenia – wersja A.pdf"},
      {"a _ b", "a b"},
      {"a_ _b", "a _b"},
      {"a__b", "a_b"},
      {"a,b'c&d+e[f]g", "a_b_c_d_e_f_g"},
      {"a\tb\nc\r\nd", "a_b_c_d"},
      {"e\u0301x", "e_x"},
      {"x²½ Ελλάδα 東京", "x²½ Ελλάδα 東京"},
      {"a\xff\xfe" "b", "a_b"},
      {"", "plik"},
      {"...", "plik"},
      {"___", "plik"},
      {" . _ ", "plik"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {x79 + " .pdf", x79},
      {x79 + "_y", x79 + "_"},
      {repeat("ż", 79) + "ź.", repeat("ż", 79) + "ź"},
      {"nul", "nul_"},
      {"CON.pdf", "CON_.pdf"},
      {" con", "con_"},
      {"com1.", "com1_"},
      {"COM10.pdf", "COM10.pdf"},
      {"CONSOLE.pdf", "CONSOLE.pdf"},
      {"COM¹.pdf", "COM¹_.pdf"},
      {"LPT²", "LPT²_"},
      // The "_" of a reserved name comes after the cut: the extension stays whole.
      {"CON." + std::string(76, 'a'), "CON_." + std::string(76, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(store::safe_name(c.input), c.expected) << c.input;

  EXPECT_EQ(store::safe_name("abcdef", 3), "abc");
  EXPECT_EQ(store::safe_name("CON", 3), "CON_");
  EXPECT_EQ(store::safe_name("CON.pdf", 7), "CON_.pdf");
  EXPECT_EQ(store::safe_name("?", 80, "nul"), "nul_") << "the default is checked too";
  EXPECT_EQ(store::safe_name("abc", 0, "wynik"), "wynik");
}

TEST(BezZastrzezonych, MarksNamesWindowsReservesForDevices) {
  const struct {
    std::string input, expected;
  } cases[] = {
      {"Con.txt", "Con_.txt"}, {"AUX.tar.gz", "AUX_.tar.gz"}, {"con .txt", "con _.txt"}, {"prn.", "prn_"},
      {"nul.pdf", "nul_.pdf"}, {"LPT9", "LPT9_"},             {"cOm5.x", "cOm5_.x"},     {".CON", ".CON"},
      {"COM0", "COM0"},        {"LPT10", "LPT10"},            {"CONSOLE", "CONSOLE"},    {"", ""},
      {"a.con", "a.con"},
      // Windows reserves the superscript digits one to three as well.
      {"COM¹.pdf", "COM¹_.pdf"}, {"lpt³", "lpt³_"}, {"COM⁴", "COM⁴"},
      // White space in the Unicode sense goes before the comparison; a
      // zero-width space is no white space.
      {"\u00a0CON.txt", "\u00a0CON_.txt"}, {"lpt9\u3000", "lpt9\u3000_"}, {"\u200bCON", "\u200bCON"},
  };
  for (const auto& c : cases) EXPECT_EQ(store::bez_zastrzezonych(c.input), c.expected) << c.input;
}

TEST(SamaNazwa, KeepsOnlyABareNameOnEverySystem) {
  const struct {
    std::string input, other, windows;
  } cases[] = {
      {"../../x.sqlite", "x.sqlite", "x.sqlite"},
      {"..", "_", "_"},
      {".", "_", "_"},
      {"a/..", "_", "_"},
      {"folder/", "_", "_"},
      {"", "_", "_"},
      {"a\\b.pdf", "b.pdf", "b.pdf"},
      {"..\\..\\arkadon.sqlite", "arkadon.sqlite", "arkadon.sqlite"},
      {"...", "...", "_"},
      {"C:y.pdf", "C:y.pdf", "y.pdf"},
      {"C:..", "C:..", "_"},
      {"C:\\dane\\z.pdf", "z.pdf", "z.pdf"},
      // A NUL would end the name for the system, leaving "..".
      {std::string("..\0x", 4), ".._x", ".._x"},
      {std::string("a\0/..", 5), "_", "_"},
      // Every drive prefix goes on Windows, and Windows drops the dots and
      // spaces that end a name, so a name of only those names the folder.
      {"C:D:x.pdf", "C:D:x.pdf", "x.pdf"},
      {"C:D:..", "C:D:..", "_"},
      {"a/D:x.pdf", "D:x.pdf", "x.pdf"},
      {". .", ". .", "_"},
      {"Oferta żółta.pdf", "Oferta żółta.pdf", "Oferta żółta.pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store::sama_nazwa(c.input, System::Other), c.other) << c.input;
    EXPECT_EQ(store::sama_nazwa(c.input, System::MacOS), c.other) << c.input;
    EXPECT_EQ(store::sama_nazwa(c.input, System::Windows), c.windows) << c.input;
  }
}

// A display name keeps what a person reads and loses only what hides or
// reorders it: the right-to-left override makes "Faktura\u202Efdp.exe"
// read as "Fakturaexe.pdf".
TEST(NazwaWyswietlana, HidesNoCharacterThatChangesWhatIsSeen) {
  const struct {
    std::string input, expected;
  } cases[] = {
      {"Ulotka żółta – wersja (2).pdf", "Ulotka żółta – wersja (2).pdf"},
      {"Faktura\u202Efdp.exe", "Faktura_fdp.exe"},
      {"\u202Aa\u202B\u202C\u202Db\u202E", "_a_b_"},
      {"\u2066x\u2067\u2068\u2069.pdf", "_x_.pdf"},
      {"a\u200Eb\u200Fc\u061Cd.pdf", "a_b_c_d.pdf"},
      {"a\r\nb.pdf", "a_b.pdf"},
      {"a\tb\x01\x1f\x7f.pdf", "a_b_.pdf"},
      {std::string("a\0b.pdf", 7), "a_b.pdf"},
      {"a\u0085b\u009Fc.pdf", "a_b_c.pdf"},  // C1 controls, NEL among them
      {"a\u2028b\u2029c.pdf", "a_b_c.pdf"},
      // Marks that only join or separate, and bytes that are no UTF-8, stay.
      {"a\u200Bb\u200Dc.pdf", "a\u200Bb\u200Dc.pdf"},
      {"a\xff\xfe.pdf", "a\xff\xfe.pdf"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(store::nazwa_wyswietlana(c.input), c.expected) << c.input;
}

namespace {

class OutputTest : public ::testing::Test {
 protected:
  kalvon_test::TempDir dir;
  kalvon_test::ScopedEnv data{"ARKADON_DATA", (dir / "data").c_str()};
  fs::path output = dir / "data" / "output";

  void SetUp() override {
    kalvon_core::product::configure(kalvon_core::product::ARKADON, "test", kalvon_core::utf8_text(dir.path()));
  }
};

}  // namespace

TEST_F(OutputTest, OutputPathStaysInTheOutputFolder) {
  EXPECT_EQ(store::output_path("../../arkadon.sqlite"), kalvon_core::utf8_text(output / "arkadon.sqlite"));
  EXPECT_EQ(store::output_path(".."), kalvon_core::utf8_text(output / "_"));
  const std::string with_nul = store::output_path(std::string("..\0x", 4));
  EXPECT_EQ(with_nul, kalvon_core::utf8_text(output / ".._x"));
  EXPECT_EQ(std::string(with_nul.c_str()), with_nul) << "the system reads the path to its first NUL";
  EXPECT_FALSE(fs::exists(output)) << "creates nothing";
}

TEST_F(OutputTest, UniqueStampSkipsTakenNames) {
  EXPECT_TRUE(has_shape(store::unique_stamp(), "99999999-999999")) << "no output folder";
  fs::create_directories(output);
  // The clock may pass a second boundary between the calls; then the
  // sequence starts again from the new base.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string base = store::unique_stamp("oferta-");
    std::ofstream(output / kalvon_core::utf8_path("oferta-" + base + ".pdf"));
    std::ofstream(output / kalvon_core::utf8_path("oferta-" + base + ".zip"));  // another extension does not count
    const std::string second = store::unique_stamp("oferta-");
    fs::create_directory(output / kalvon_core::utf8_path("oferta-" + second + ".pdf"));  // a folder counts too
    const std::string third = store::unique_stamp("oferta-");
    const std::string bare = store::unique_stamp("oferta-", "");
    std::string held;
    {
      // The lock is re-entrant: a caller may hold it across the call.
      const std::lock_guard guard(store::_lock());
      held = store::unique_stamp("oferta-");
    }
    if (store::unique_stamp("inne-") != base) continue;
    EXPECT_EQ(second, base + "-2");
    EXPECT_EQ(third, base + "-3");
    EXPECT_EQ(held, base + "-3");
    EXPECT_EQ(bare, base);
    return;
  }
  FAIL() << "the clock kept moving";
}
