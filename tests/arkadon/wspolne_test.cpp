// What the application's modules share: free names for new files, the
// description of a file in the lists, and the one ZIP writer.
#include "app/wspolne.hpp"

#include <gtest/gtest.h>

#include "app/archiwum.hpp"
#include "support/naprawa_pliki.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace app = arkadon::app;
using namespace kalvon_test::naprawa;

namespace {

TEST(wspolne_test, a_taken_name_gets_the_first_free_number_before_its_extension) {
  const struct {
    std::vector<std::string> zajete;
    std::string nazwa;
    std::string wolna;
  } przypadki[] = {
      {{}, "ulotka.pdf", "ulotka.pdf"},
      {{"ulotka.pdf"}, "ulotka.pdf", "ulotka-2.pdf"},
      {{"ulotka.pdf", "ulotka-2.pdf"}, "ulotka.pdf", "ulotka-3.pdf"},
      {{"arkadon-20260101-100000.zip"}, "arkadon-20260101-100000.zip", "arkadon-20260101-100000-2.zip"},
      {{"plik"}, "plik", "plik-2"},
      {{"Żółw.tar.gz"}, "Żółw.tar.gz", "Żółw.tar-2.gz"},
  };
  for (const auto& p : przypadki) {
    kalvon_test::TempDir dir;
    for (const auto& nazwa : p.zajete) zapisz_plik(dir.path() / app::utf8_path(nazwa), "x");
    EXPECT_EQ(app::wolna_nazwa(dir.path(), p.nazwa), dir.path() / app::utf8_path(p.wolna)) << p.nazwa;
  }
}

// A size that cannot be read must not show as 18446744073709551615 bytes
// because the time after it could be read, nor the other way round.
TEST(wspolne_test, a_description_shows_what_could_be_read) {
  kalvon_test::TempDir dir;
  fs::create_directory(dir / "folder.zip");
  const auto folder = app::opis_pliku(fs::directory_entry(dir / "folder.zip"));
  EXPECT_EQ(folder["rozmiar"], 0);
  EXPECT_NE(folder["kiedy"], "");

  zapisz_plik(dir / "znikniety.zip", "12345");
  const fs::directory_entry wpis(dir / "znikniety.zip");
  fs::remove(dir / "znikniety.zip");
  const auto znikniety = app::opis_pliku(wpis);
  EXPECT_EQ(znikniety["nazwa"], "znikniety.zip");
  EXPECT_EQ(znikniety["rozmiar"], 0);
  EXPECT_EQ(znikniety["kiedy"], "");
}

TEST(wspolne_test, an_archive_holds_its_members_in_order) {
  kalvon_test::TempDir dir;
  zapisz_plik(dir / "a", "pierwszy");
  zapisz_plik(dir / "b", std::string(100000, 'b'));
  app::zapisz_zip(dir / "archiwum.zip", {{"dziennik.log", dir / "a"}, {"zażółć/baza.sqlite", dir / "b"}});
  EXPECT_EQ(czytaj_zip(dir / "archiwum.zip"),
            (std::vector<std::pair<std::string, std::string>>{{"dziennik.log", "pierwszy"},
                                                               {"zażółć/baza.sqlite", std::string(100000, 'b')}}));
}

// A failure of the file system keeps its code, from which the user gets
// advice; nothing is left under the archive's name.
TEST(wspolne_test, an_archive_that_cannot_be_written_is_a_file_system_failure) {
  kalvon_test::TempDir dir;
  zapisz_plik(dir / "a", "x");
  const struct {
    fs::path archiwum;
    fs::path czlonek;
  } przypadki[] = {
      {dir / "brak" / "archiwum.zip", dir / "a"},
      {dir / "archiwum.zip", dir / "nie-ma"},
  };
  for (const auto& p : przypadki) {
    try {
      app::zapisz_zip(p.archiwum, {{"a", p.czlonek}});
      ADD_FAILURE() << p.archiwum << " written";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << e.what();
    }
    EXPECT_FALSE(fs::exists(p.archiwum));
  }
}

}  // namespace
