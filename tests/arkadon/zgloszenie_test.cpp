// Arkadon's support package: the logs, the repair report, what we need to
// know about the program and its backups, and never a customer's file.
#include "app/zgloszenie.hpp"

#include <gtest/gtest.h>

#include "kalvon_core/json.hpp"
#include "kalvon_core/product.hpp"
#include "kalvon_core/store.hpp"
#include "support/naprawa_pliki.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
namespace store = kalvon_core::store;
using kalvon_core::json;
using namespace kalvon_test::naprawa;

namespace {

// Reads every member of the archive into a map from member name to content. The map sorts the
// names, so the list built from it is in order, and a name that appears twice keeps only its first
// content.
std::map<std::string, std::string> zawartosc(const fs::path& archiwum) {
  const auto czlonkowie = czytaj_zip(archiwum);
  return {czlonkowie.begin(), czlonkowie.end()};
}

// A data folder laid out as the program keeps it: current and earlier log, repair report, a
// set-aside database, a backup, a recorded upload and a result. The database copy, the upload and
// the result each carry a marker that must appear in no member of the package.
TEST(zgloszenie_test, holds_logs_report_and_facts_but_no_customer_file) {
  kalvon_test::TempDir dir;
  kalvon_test::ScopedEnv xdg{"XDG_DATA_HOME", (dir / "xdg").c_str()};
  // The data folder lies under XDG_DATA_HOME, so every path the package reads stays inside the
  // test's own temporary folder.
  kalvon_test::ScopedEnv data{"ARKADON_DATA", (dir / "xdg" / "Arkadon" / "data").c_str()};
  kalvon_core::product::configure(kalvon_core::product::ARKADON, "2.10.0", dir.path().string());
  store::init();
  // The package is expected to report 3 for backups_keep, which is the value given in the second
  // map.
  store::update_settings({{"backups_keep", 10}}, {{"backups_keep", 3}});
  const fs::path dane = store::data_dir();
  const fs::path log = kalvon_core::product::current().log_file();
  zapisz_plik(log, "linia logu\n");
  // concat appends ".1" to the log's own file name, giving the earlier log beside it rather than a
  // path one level below.
  zapisz_plik(fs::path(log).concat(".1"), "poprzedni log\n");
  zapisz_plik(dane / "arkadon.sqlite.naprawa.json", R"({"uszkodzona": "x"})");
  zapisz_plik(dane / "arkadon.sqlite.uszkodzona-20260101-120000", "TAJNE DANE BAZY");
  zapisz_plik(dane / "backups" / "arkadon-20260101-120000.zip", "archiwum");
  zapisz_plik(dane / "uploads" / "Ulotka klienta.pdf", "TAJNY PLIK KLIENTA");
  // The upload also has a record in the store, so the package must leave its file out even though
  // the store names it.
  store::add_upload("u1", "Ulotka klienta.pdf", (dane / "uploads" / "Ulotka klienta.pdf").string());
  zapisz_plik(dane / "output" / "wynik.pdf", "TAJNY WYNIK");

  const fs::path pakiet = dir / "pakiet.zip";
  arkadon::app::zgloszenie::zbuduj(pakiet);
  const auto pliki = zawartosc(pakiet);

  std::vector<std::string> nazwy;
  for (const auto& [nazwa, _] : pliki) nazwy.push_back(nazwa);
  // The expected names are sorted because the map sorts them. The set-aside database, the backup,
  // the upload and the result are all absent; only facts about the first two go into
  // informacje.json.
  EXPECT_EQ(nazwy, (std::vector<std::string>{"Arkadon.log", "Arkadon.log.1", "arkadon.sqlite.naprawa.json",
                                             "informacje.json"}));
  EXPECT_EQ(pliki.at("Arkadon.log"), "linia logu\n");
  EXPECT_EQ(pliki.at("Arkadon.log.1"), "poprzedni log\n");
  // "TAJN" is the common start of every marker written above, so one search covers the database
  // copy, the upload and the result.
  for (const auto& [nazwa, tresc] : pliki) EXPECT_EQ(tresc.find("TAJN"), std::string::npos) << nazwa;

  const json info = json::parse(pliki.at("informacje.json"));
  EXPECT_EQ(info["wersja"], "2.10.0");
  EXPECT_EQ(info["ustawienia"]["backups_keep"], 3);
  // One backup is listed, and its size of 8 is the byte length of "archiwum".
  ASSERT_EQ(info["kopie"].size(), 1u);
  EXPECT_EQ(info["kopie"][0]["nazwa"], "arkadon-20260101-120000.zip");
  EXPECT_EQ(info["kopie"][0]["rozmiar"], 8);
  ASSERT_EQ(info["odlozone_bazy"].size(), 1u);
  EXPECT_EQ(info["odlozone_bazy"][0]["nazwa"], "arkadon.sqlite.uszkodzona-20260101-120000");
  // These keys are only checked to exist, because their values depend on the machine and the
  // moment of the build.
  for (const char* klucz : {"sqlite", "libzip", "system", "kiedy", "folder_danych"})
    EXPECT_TRUE(info.contains(klucz)) << klucz;
  // The working copies are gone with the package made.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);  // xdg, pakiet.zip
}

// With a fresh store and no log, report or backup, the package holds only informacje.json. Its
// backup list is an empty array; a missing key would read as null here and fail the comparison.
TEST(zgloszenie_test, without_logs_or_report_it_still_tells_the_facts) {
  kalvon_test::TempDir dir;
  kalvon_test::ScopedEnv xdg{"XDG_DATA_HOME", (dir / "xdg").c_str()};
  kalvon_test::ScopedEnv data{"ARKADON_DATA", (dir / "dane").c_str()};
  kalvon_core::product::configure(kalvon_core::product::ARKADON, "2.10.0", dir.path().string());
  store::init();
  arkadon::app::zgloszenie::zbuduj(dir / "pakiet.zip");
  const auto pliki = zawartosc(dir / "pakiet.zip");
  ASSERT_EQ(pliki.size(), 1u);
  EXPECT_EQ(json::parse(pliki.at("informacje.json"))["kopie"], json::array());
}

// A GET changes nothing (a page of any site can send one): the package is
// built by a POST, and its address then downloads it as often as needed.
TEST(zgloszenie_test, a_package_is_built_by_post_only_and_then_downloaded) {
  kalvon_test::TempDir dir;
  kalvon_test::ScopedEnv xdg{"XDG_DATA_HOME", (dir / "xdg").c_str()};
  kalvon_test::ScopedEnv data{"ARKADON_DATA", (dir / "dane").c_str()};
  kalvon_core::product::configure(kalvon_core::product::ARKADON, "2.10.0", dir.path().string());
  store::init();
  auto app = std::make_shared<kalvon_core::web::App>();
  arkadon::app::zgloszenie::zarejestruj_trasy(*app);
  kalvon_test::TestServer serwer(app);
  auto klient = serwer.client();
  // Packages are expected under XDG_DATA_HOME/Arkadon/zgloszenia, apart from the data folder,
  // which this test puts elsewhere.
  const fs::path paczki = dir / "xdg" / "Arkadon" / "zgloszenia";
  // The error code keeps a missing folder from throwing, so before the first package exists the
  // count is zero.
  const auto ile_paczek = [&] {
    std::error_code ec;
    return std::distance(fs::directory_iterator(paczki, ec), fs::directory_iterator());
  };

  // Three GETs, each of which must fail with a status of 400 or more; the count checked below
  // shows that none of them made a package.
  for (int i = 0; i < 3; ++i) ASSERT_GE(klient->Get("/api/zgloszenie")->status, 400);
  // A foreign page's POST is refused as any other that changes something.
  EXPECT_EQ(klient->Post("/api/zgloszenie", {{"Origin", "http://obca.example"}}, "", "application/json")->status, 403);
  EXPECT_EQ(ile_paczek(), 0);

  // A POST with no Origin header is taken. Its answer gives the package's name and the address to
  // fetch it from.
  auto zbudowana = klient->Post("/api/zgloszenie", "", "application/json");
  ASSERT_TRUE(zbudowana);
  ASSERT_EQ(zbudowana->status, 200) << zbudowana->body;
  const json odpowiedz = json::parse(zbudowana->body);
  const std::string adres = odpowiedz["adres"];
  EXPECT_TRUE(std::string(odpowiedz["nazwa"]).starts_with("zgloszenie-arkadon-")) << odpowiedz;
  // Downloaded twice to show that fetching leaves the package in place. "PK" is the signature that
  // opens a ZIP archive.
  for (int i = 0; i < 2; ++i) {
    auto pobrana = klient->Get(adres);
    ASSERT_TRUE(pobrana);
    ASSERT_EQ(pobrana->status, 200);
    EXPECT_NE(pobrana->get_header_value("Content-Disposition").find(odpowiedz["nazwa"].get<std::string>()),
              std::string::npos);
    EXPECT_EQ(pobrana->body.substr(0, 2), "PK");
  }
  // Exactly one package is stored after one successful POST and several refused requests.
  EXPECT_EQ(ile_paczek(), 1);
  // An id of the right form that no package has, and the parent folder written plainly and
  // percent-encoded, must all answer 404.
  for (const char* obcy : {"/api/zgloszenie/0123456789abcdef", "/api/zgloszenie/..", "/api/zgloszenie/%2E%2E"})
    EXPECT_EQ(klient->Get(obcy)->status, 404) << obcy;
}

// A program killed while it built a package leaves a copy of the log and a
// partial archive; the next start clears them with every earlier package,
// whatever their time.
TEST(zgloszenie_test, the_start_clears_what_a_killed_build_left) {
  kalvon_test::TempDir dir;
  kalvon_test::ScopedEnv xdg{"XDG_DATA_HOME", (dir / "xdg").c_str()};
  kalvon_core::product::configure(kalvon_core::product::ARKADON, "2.10.0", dir.path().string());
  const fs::path paczki = dir / "xdg" / "Arkadon" / "zgloszenia";
  // A folder named like a package id, holding the log copy's folder and a partial archive, as a
  // killed build leaves them.
  const fs::path przerwana = paczki / "0123456789abcdef";
  fs::create_directories(przerwana / "zgloszenie-arkadon-20260101-100000.zip.pliki");
  zapisz_plik(przerwana / "zgloszenie-arkadon-20260101-100000.zip.pliki" / "Arkadon.log", "log");
  zapisz_plik(przerwana / "zgloszenie-arkadon-20260101-100000.zip", "PK");
  // Called directly, with no store set up, as at a start. Everything under the packages folder
  // must go, while the folder itself stays, since is_empty needs it to exist.
  arkadon::app::zgloszenie::usun_pozostalosci();
  EXPECT_TRUE(fs::is_empty(paczki));
}

}  // namespace
