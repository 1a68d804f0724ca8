// The start-up database check and repair, on real SQLite files, real damage
// and real ZIP archives in a temporary folder.
#include "kalvon_core/naprawa_bazy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <set>

#include "kalvon_core/errors.hpp"
#include "support/awaria_plikow.hpp"
#include "store/naprawa_bazy_internal.hpp"
#include "support/naprawa_pliki.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace nb = kalvon_core::naprawa_bazy;
using kalvon_core::json;
using kalvon_core::System;
namespace web = kalvon_core::web;
using namespace kalvon_test::naprawa;
using namespace std::chrono_literals;

namespace {

// Member contents an archive can carry.
enum class Rodzaj { zdrowa, bez_settings, uszkodzona, tekst };

// One member of a test archive: its name inside the ZIP and the kind of content tresc builds for
// it; znak_bazy later reads znak back, which is how a test tells which copy was restored.
struct Czlonek {
  std::string nazwa;
  Rodzaj rodzaj;
  std::string znak = "";  // the "znak" row of a healthy database
};

// When zly_crc is set, kopie_zapasowe spoils the written archive's checksum with zepsuj_crc.
struct Archiwum {
  std::string nazwa;
  std::vector<Czlonek> czlonkowie;  // empty: the file is plain text, not a ZIP
  bool zly_crc = false;
};

// Turns a local calendar time into a file_time_type through mktime; with tm_isdst -1, mktime
// decides whether daylight saving applies. For example, 2024-03-05 06:07:30 set here is expected
// back as "kopia_z" = "2024-03-05T06:07", with the seconds dropped.
fs::file_time_type czas_lokalny(int rok, int miesiac, int dzien, int godzina, int minuta, int sekunda) {
  std::tm tm{};
  tm.tm_year = rok - 1900;
  tm.tm_mon = miesiac - 1;
  tm.tm_mday = dzien;
  tm.tm_hour = godzina;
  tm.tm_min = minuta;
  tm.tm_sec = sekunda;
  tm.tm_isdst = -1;
  return std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
}

// Sets the modification time of `plik` to noon of 1 January `rok`, local
// time, also where the standard library's file clock cannot go.
void ustaw_rok(const fs::path& plik, int rok) {
  // mktime gives local noon of 1 January as a plain time_t, which utimensat takes directly; the
  // years used below are 2300 and 1700.
  std::tm tm{};
  tm.tm_year = rok - 1900;
  tm.tm_mday = 1;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  // Entry 0 is the access time and entry 1 the modification time; both get the same moment.
  const timespec czasy[2] = {{std::mktime(&tm), 0}, {std::mktime(&tm), 0}};
  // A failed ASSERT here ends only this helper, though it still marks the test as failed.
  ASSERT_EQ(utimensat(AT_FDCWD, plik.c_str(), czasy, 0), 0);
}

// Every file under `folder`, as paths relative to it.
std::set<std::string> drzewo(const fs::path& folder) {
  std::set<std::string> pliki;
  // Folders are listed as well as files, so an empty result means the folder holds nothing at all.
  for (const auto& wpis : fs::recursive_directory_iterator(folder)) pliki.insert(fs::relative(wpis.path(), folder));
  return pliki;
}

// Each test gets a fresh TempDir with four folders: tmp, the working folder robocze for building
// members, folder_bazy for the database and kopie for the backups. The fields are set up in
// declaration order, so the TMPDIR change is already in force when the constructor body creates
// these folders.
class NaprawaBazy : public ::testing::Test {
 protected:
  NaprawaBazy() {
    fs::create_directories(tmp);
    fs::create_directories(robocze);
    fs::create_directories(folder_bazy);
    fs::create_directories(kopie);
  }

  // The repair runs with "settings" as the one required table; only the locked-database test
  // shortens the busy timeout, so it does not wait 10 s.
  std::optional<json> napraw(std::chrono::milliseconds busy_timeout = 10s) {
    return nb::sprawdz_i_napraw(db.string(), kopie.string(), {"settings"}, busy_timeout);
  }

  // Builds the bytes of one member. Healthy kinds are made as real SQLite files in robocze and
  // read back; the file from the previous member is removed first, so it is never reused.
  std::string tresc(const Czlonek& czlonek) {
    const fs::path plik = robocze / "czlonek.sqlite";
    fs::remove(plik);
    switch (czlonek.rodzaj) {
      case Rodzaj::zdrowa: zdrowa_baza(plik, czlonek.znak); break;
      // The "ustawienia" argument gives the database that the cases below describe as lacking the
      // settings table.
      case Rodzaj::bez_settings: zdrowa_baza(plik, czlonek.znak, 10, "ustawienia"); break;
      case Rodzaj::uszkodzona: return uszkodzona_baza(robocze);
      case Rodzaj::tekst: return "notatki";
    }
    return wczytaj_plik(plik);
  }

  // Writes the archives into the backup folder, the first one newest.
  void kopie_zapasowe(const std::vector<Archiwum>& archiwa) {
    // Starting from now and stepping back one hour for each archive makes the order of the list
    // also the newest-first order by time.
    auto czas = fs::file_time_type::clock::now();
    for (const Archiwum& archiwum : archiwa) {
      const fs::path plik = kopie / archiwum.nazwa;
      if (archiwum.czlonkowie.empty()) {
        zapisz_plik(plik, "to nie jest archiwum");
      } else {
        std::vector<std::pair<std::string, std::string>> czlonkowie;
        for (const Czlonek& czlonek : archiwum.czlonkowie) czlonkowie.emplace_back(czlonek.nazwa, tresc(czlonek));
        zrob_zip(plik, czlonkowie);
      }
      // The checksum is spoiled before the time is set, so the write that spoils it does not
      // change the archive's place in the order.
      if (archiwum.zly_crc) zepsuj_crc(plik);
      fs::last_write_time(plik, czas);
      czas -= 1h;
    }
  }

  kalvon_test::TempDir dir;
  fs::path tmp = dir / "tmp";
  // Points TMPDIR at tmp for the fixture's lifetime, so drzewo(tmp) can show whether a repair left
  // temporary files behind.
  kalvon_test::ScopedEnv tmpdir{"TMPDIR", tmp.c_str()};
  fs::path robocze = dir / "robocze";
  // Characters that mean something in an SQLite URI must not change which file is opened.
  fs::path folder_bazy = dir / "dane ż?mode=memory#%41";
  fs::path db = folder_bazy / "arkadon.sqlite";
  fs::path kopie = dir / "kopie";
};

// True when `tekst` has the shape of `wzor`, in which "9" stands for any digit.
bool ma_ksztalt(const std::string& tekst, const std::string& wzor) {
  // Lengths must match first, so "9" stands for exactly one digit. For example, "20240305-060730"
  // matches "99999999-999999".
  if (tekst.size() != wzor.size()) return false;
  for (std::size_t i = 0; i < wzor.size(); ++i)
    if (wzor[i] == '9' ? !std::isdigit(static_cast<unsigned char>(tekst[i])) : tekst[i] != wzor[i]) return false;
  return true;
}

// With no file there is no report, and nothing is created, not even a report file. An empty file
// is also left alone, still 0 bytes.
TEST_F(NaprawaBazy, missing_or_empty_file_is_left_alone) {
  EXPECT_EQ(napraw(), std::nullopt);
  EXPECT_TRUE(drzewo(folder_bazy).empty());

  zapisz_plik(db, "");
  EXPECT_EQ(napraw(), std::nullopt);
  EXPECT_EQ(drzewo(folder_bazy), std::set<std::string>{"arkadon.sqlite"});
  EXPECT_EQ(fs::file_size(db), 0u);
}

TEST_F(NaprawaBazy, healthy_database_gives_nothing_and_writes_no_report) {
  zdrowa_baza(db, "biezaca");
  // The bytes are compared before and after, so the check must leave a healthy file untouched.
  const std::string przed = wczytaj_plik(db);
  EXPECT_EQ(napraw(), std::nullopt);
  EXPECT_EQ(wczytaj_plik(db), przed);
  EXPECT_EQ(drzewo(folder_bazy), std::set<std::string>{"arkadon.sqlite"});
}

// A second connection holds an exclusive transaction with an uncommitted insert. With a 50 ms busy
// timeout the check cannot read, and it must give no verdict: no report, no set-aside copy, and
// after the commit the database keeps its own znak.
TEST_F(NaprawaBazy, locked_database_gets_no_verdict) {
  zdrowa_baza(db, "biezaca");
  Baza inna(db);
  inna.wykonaj("BEGIN EXCLUSIVE");
  inna.wykonaj("INSERT INTO settings VALUES ('w', 'toku')");

  EXPECT_EQ(napraw(50ms), std::nullopt);
  inna.wykonaj("COMMIT");
  EXPECT_EQ(znak_bazy(db), "biezaca");
  EXPECT_FALSE(fs::exists(nb::plik_informacji(db.string())));
  for (const auto& nazwa : drzewo(folder_bazy)) EXPECT_EQ(nazwa.find("uszkodzona"), std::string::npos) << nazwa;
}

// A folder at the database path is neither judged healthy nor set aside.
TEST_F(NaprawaBazy, folder_in_place_of_database_gets_no_verdict) {
  fs::create_directory(db);
  EXPECT_EQ(napraw(), std::nullopt);
  EXPECT_EQ(drzewo(folder_bazy), std::set<std::string>{"arkadon.sqlite"});
}

// Every kind of damage: the file is set aside byte for byte, the backup takes
// its place and the report says so, on one line.
TEST_F(NaprawaBazy, damaged_database_is_set_aside_and_restored) {
  const auto truncated = [&] {
    zdrowa_baza(db, "x");
    std::string bajty = wczytaj_plik(db);
    fs::remove(db);
    // Keeps the first 3 * 4096 + 17 = 12305 bytes of a healthy database.
    return bajty.substr(0, 3 * 4096 + 17);
  };
  // Changes three bytes starting at offset 4 * 4096 = 16384 of a healthy database.
  const auto broken_page_header = [&] {
    zdrowa_baza(db, "x");
    std::string bajty = wczytaj_plik(db);
    fs::remove(db);
    bajty[4 * 4096] = 0x0d;
    bajty[4 * 4096 + 3] = '\xff';
    bajty[4 * 4096 + 4] = '\xff';
    return bajty;
  };
  // Built once before the loop; truncated() and broken_page_header() each remove db after reading
  // it.
  const std::vector<std::pair<const char*, std::string>> uszkodzenia = {
      {"random bytes", std::string("\x93\x1f\x00\xa7 losowe bajty \xfe\x01", 20) + std::string(5000, '\xc3')},
      {"plain text", "To jest zwykły tekst, nie baza danych.\n"},
      {"truncated file", truncated()},
      {"overwritten page (quick check answers with text)", uszkodzona_baza(robocze)},
      {"broken page header (quick check fails)", broken_page_header()},
  };
  kopie_zapasowe({{"kopia ż.zip", {{"arkadon.sqlite", Rodzaj::zdrowa, "z kopii"}}}});
  // A fixed local time gives a known "kopia_z" below.
  const fs::file_time_type czas_kopii = czas_lokalny(2024, 3, 5, 6, 7, 30);
  fs::last_write_time(kopie / "kopia ż.zip", czas_kopii);

  for (const auto& [opis, bajty] : uszkodzenia) {
    SCOPED_TRACE(opis);
    // Clears the database folder between cases, so earlier set-aside copies and reports do not
    // count.
    for (const auto& wpis : fs::directory_iterator(folder_bazy)) fs::remove(wpis.path());
    zapisz_plik(db, bajty);

    const std::optional<json> raport = napraw();

    ASSERT_TRUE(raport.has_value());
    const std::string odlozona = (*raport)["uszkodzona"];
    // The set-aside name is the database path followed by ".uszkodzona-" and a date-time stamp.
    ASSERT_EQ(odlozona.substr(0, db.string().size()), db.string());
    EXPECT_TRUE(ma_ksztalt(odlozona.substr(db.string().size()), ".uszkodzona-99999999-999999")) << odlozona;
    EXPECT_EQ(wczytaj_plik(odlozona), bajty);
    EXPECT_EQ(znak_bazy(db), "z kopii");
    EXPECT_EQ((*raport)["przywrocono"], "kopia ż.zip");
    EXPECT_EQ((*raport)["kopia_z"], "2024-03-05T06:07");
    EXPECT_TRUE(ma_ksztalt((*raport)["kiedy"], "9999-99-99T99:99:99"));
    // The report's keys must come out in exactly this order.
    const std::vector<std::string> klucze = {"uszkodzona", "przywrocono", "kopia_z", "kiedy"};
    std::vector<std::string> kolejnosc;
    for (const auto& [klucz, wartosc] : raport->items()) kolejnosc.push_back(klucz);
    EXPECT_EQ(kolejnosc, klucze);
    // The report file on disk holds exactly the text of _tekst_raportu, and odczytaj reads the
    // same JSON back.
    EXPECT_EQ(wczytaj_plik(nb::plik_informacji(db.string())), nb::_tekst_raportu(*raport));
    EXPECT_EQ(nb::odczytaj(db.string()), raport);
    EXPECT_TRUE(drzewo(tmp).empty());
  }
}

// SQLite deletes side files it finds next to a file that is no database. The
// "-wal" and "-journal" come back from memory; the "-shm" is only ever moved.
TEST_F(NaprawaBazy, side_files_go_with_the_set_aside_copy) {
  // boczne are the side files written next to the damaged file; odlozone are those that must end
  // up next to the set-aside copy. In the second case all three are present, yet the copy gets
  // only -wal and -journal.
  const struct {
    std::vector<std::string> boczne;
    std::vector<std::string> odlozone;
  } przypadki[] = {
      {{"-shm", "-journal"}, {"-shm", "-journal"}},
      {{"-wal", "-shm", "-journal"}, {"-wal", "-journal"}},
  };
  for (const auto& przypadek : przypadki) {
    SCOPED_TRACE(przypadek.boczne.size());
    for (const auto& wpis : fs::directory_iterator(folder_bazy)) fs::remove(wpis.path());
    zapisz_plik(db, "nie baza");
    // Each side file's content names its ending, so a mix-up between two of them shows.
    for (const std::string& koncowka : przypadek.boczne) zapisz_plik(db.string() + koncowka, "tresc" + koncowka);

    // value() throws when there is no report, which fails the test.
    const std::string odlozona = napraw().value()["uszkodzona"];

    for (const std::string koncowka : {"-wal", "-shm", "-journal"}) {
      const bool odlozony = std::find(przypadek.odlozone.begin(), przypadek.odlozone.end(), koncowka) !=
                            przypadek.odlozone.end();
      EXPECT_EQ(fs::exists(odlozona + koncowka), odlozony) << koncowka;
      if (odlozony) {
        EXPECT_EQ(wczytaj_plik(odlozona + koncowka), "tresc" + koncowka);
      }
      // None of the three side files may remain next to the database path.
      EXPECT_FALSE(fs::exists(db.string() + koncowka)) << koncowka;
    }
  }
}

// Opening a database folds its hot write-ahead log in and deletes it when the
// connection closes; the set-aside copy must still get the log as it was.
TEST_F(NaprawaBazy, write_ahead_log_consumed_by_the_check_is_written_back) {
  zdrowa_baza(db, "biezaca");
  {
    // The first connection only switches the database to WAL mode.
    Baza baza(db);
    baza.wykonaj("PRAGMA journal_mode=WAL");
  }
  // Damages the main file: 2900 bytes starting at offset 4 * 4096 + 100 = 16484.
  nadpisz(db, 4 * 4096 + 100, 2900);
  {
    Baza baza(db);
    // With checkpoint-on-close turned off, the insert stays in -wal after this connection closes,
    // so a log exists when the check starts.
    sqlite3_db_config(baza.uchwyt(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    baza.wykonaj("INSERT INTO settings VALUES ('po', 'kopii')");
  }
  const std::string wal = wczytaj_plik(db.string() + "-wal");
  ASSERT_GT(wal.size(), 0u);

  const std::string odlozona = napraw().value()["uszkodzona"];

  // The set-aside copy's log must be byte for byte the log as it was before the check opened the
  // database.
  EXPECT_EQ(wczytaj_plik(odlozona + "-wal"), wal);
  EXPECT_FALSE(fs::exists(odlozona + "-journal"));
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
}

TEST_F(NaprawaBazy, without_backups_the_report_is_empty_and_no_database_remains) {
  // The second round removes the backup folder altogether; both rounds must still give a report,
  // with empty przywrocono and kopia_z.
  for (const bool folder_istnieje : {true, false}) {
    SCOPED_TRACE(folder_istnieje);
    if (!folder_istnieje) fs::remove_all(kopie);
    zapisz_plik(db, "nie baza");

    const json raport = napraw().value();

    EXPECT_EQ(raport["przywrocono"], "");
    EXPECT_EQ(raport["kopia_z"], "");
    // The damaged file was set aside and nothing took its place.
    EXPECT_FALSE(fs::exists(db));
    EXPECT_EQ(nb::odczytaj(db.string()), raport);
  }
}

// Which archive, if any, restores the database; the newest comes first.
TEST_F(NaprawaBazy, archives_are_tried_newest_first_and_bad_ones_passed_over) {
  // kopie_zapasowe dates archives in list order, so in every case starsza is one hour older than
  // nowa.
  const Archiwum starsza{"starsza.zip", {{"arkadon.sqlite", Rodzaj::zdrowa, "starsza"}}};
  struct Przypadek {
    const char* opis;
    std::vector<Archiwum> archiwa;
    std::string przywrocono;
    std::string znak;
  } przypadki[] = {
      {"newest is not a ZIP archive", {{"nowa.zip", {}}, starsza}, "starsza.zip", "starsza"},
      {"newest holds no database", {{"nowa.zip", {{"notes.txt", Rodzaj::tekst}}}, starsza}, "starsza.zip", "starsza"},
      {"newest lacks the settings table",
       {{"nowa.zip", {{"arkadon.sqlite", Rodzaj::bez_settings, "nowa"}}}, starsza}, "starsza.zip", "starsza"},
      {"newest fails the quick check", {{"nowa.zip", {{"arkadon.db", Rodzaj::uszkodzona}}}, starsza}, "starsza.zip",
       "starsza"},
      {"only the first database member is tried",
       {{"nowa.zip", {{"a.db", Rodzaj::uszkodzona}, {"b.db", Rodzaj::zdrowa, "druga"}}}, starsza}, "starsza.zip",
       "starsza"},
      {"a member whose checksum does not match", {{"nowa.zip", {{"a.db", Rodzaj::zdrowa, "nowa"}}, true}, starsza},
       "starsza.zip", "starsza"},
      {"a checksum mismatch and nothing older", {{"nowa.zip", {{"a.db", Rodzaj::zdrowa, "nowa"}}, true}}, "", ""},
      {"names starting with a dot are not backups",
       {{".nowa.zip", {{"a.db", Rodzaj::zdrowa, "ukryta"}}}, {"nowa.zip.tmp", {{"a.db", Rodzaj::zdrowa, "tmp"}}},
        starsza},
       "starsza.zip", "starsza"},
      {"-wal is no database ending",
       {{"nowa.zip",
         {{"notes.txt", Rodzaj::tekst},
          {"baza.db-wal", Rodzaj::zdrowa, "wal"},
          {"dane/baza.sqlite", Rodzaj::zdrowa, "dane"}}},
        starsza},
       "nowa.zip", "dane"},
      {"member named with ../", {{"nowa.zip", {{"../../../uciekinier.db", Rodzaj::zdrowa, "nowa"}}}, starsza},
       "nowa.zip", "nowa"},
  };
  for (const Przypadek& przypadek : przypadki) {
    SCOPED_TRACE(przypadek.opis);
    // Each case starts from empty backup and database folders.
    fs::remove_all(kopie);
    fs::remove_all(folder_bazy);
    fs::create_directories(kopie);
    fs::create_directories(folder_bazy);
    kopie_zapasowe(przypadek.archiwa);
    zapisz_plik(db, "nie baza");

    const json raport = napraw().value();

    EXPECT_EQ(raport["przywrocono"], przypadek.przywrocono);
    // An empty znak means no archive may restore, so db must be absent.
    if (przypadek.znak.empty()) {
      EXPECT_FALSE(fs::exists(db));
    } else {
      EXPECT_EQ(znak_bazy(db), przypadek.znak);
    }
    EXPECT_TRUE(drzewo(tmp).empty());
    // Searches the whole temporary folder, so a member named with ../ must not have been written
    // anywhere outside its place.
    for (const auto& plik : drzewo(dir.path()))
      EXPECT_EQ(plik.find("uciekinier"), std::string::npos) << plik;
  }
}

// Ages are in hours: A.ZIP is 1, c.zip 2 and b.zip 3. Only the Windows rule accepts the upper-case
// ending, and no rule lists ".d.zip" or "e.txt".
TEST_F(NaprawaBazy, backup_list_follows_the_system_naming_rule) {
  const auto czas = fs::file_time_type::clock::now();
  const std::vector<std::pair<std::string, int>> pliki = {
      {"A.ZIP", 1}, {"b.zip", 3}, {"c.zip", 2}, {".d.zip", 0}, {"e.txt", 0}};
  for (const auto& [nazwa, wiek] : pliki) {
    zapisz_plik(kopie / nazwa, "");
    fs::last_write_time(kopie / nazwa, czas - std::chrono::hours(wiek));
  }
  const auto nazwy = [&](System system) {
    std::vector<std::string> wynik;
    for (const nb::Kopia& kopia : nb::lista_kopii(kopie, system)) wynik.push_back(kopia.plik.filename());
    return wynik;
  };
  EXPECT_EQ(nazwy(System::Windows), (std::vector<std::string>{"A.ZIP", "c.zip", "b.zip"}));
  EXPECT_EQ(nazwy(System::MacOS), (std::vector<std::string>{"c.zip", "b.zip"}));
  EXPECT_EQ(nazwy(System::Other), (std::vector<std::string>{"c.zip", "b.zip"}));
  // A missing folder gives an empty list rather than an exception; this call also uses the default
  // system.
  EXPECT_TRUE(nb::lista_kopii(dir / "brak").empty());
}

// When the damaged file cannot be set aside, the failure reaches the caller
// and everything stays as it was: the earlier report, and the side files
// even though the check itself consumed them.
TEST_F(NaprawaBazy, failed_set_aside_changes_nothing) {
  // A database name so long that no set-aside name fits in a folder entry.
  db = folder_bazy / std::string(240, 'b');
  // The set-aside name would add ".uszkodzona-" (12 characters) and a 15-character stamp, giving
  // 240 + 12 + 15 = 267 characters.
  zapisz_plik(db, "nie baza");
  zapisz_plik(db.string() + "-wal", "wal");
  zapisz_plik(nb::plik_informacji(db.string()), R"({"stary": "raport"})");
  kopie_zapasowe({{"kopia.zip", {{"arkadon.sqlite", Rodzaj::zdrowa, "z kopii"}}}});

  // The filesystem_error must reach the caller.
  EXPECT_THROW(napraw(), fs::filesystem_error);

  EXPECT_EQ(wczytaj_plik(db), "nie baza");
  EXPECT_EQ(wczytaj_plik(db.string() + "-wal"), "wal");
  EXPECT_EQ(wczytaj_plik(nb::plik_informacji(db.string())), R"({"stary": "raport"})");
  // Three entries remain: the database, its -wal and the old report. No partial copy and no new
  // report is left behind.
  EXPECT_EQ(drzewo(folder_bazy).size(), 3u);
}

// Two repairs within one second: the later copy gets a name of its own.
TEST_F(NaprawaBazy, set_aside_copy_never_replaces_an_earlier_one) {
  // Writes a set-aside copy under the plain name for each of the next 60 seconds. A repair run
  // within that minute thus finds its plain name taken and must add "-2".
  std::vector<std::string> wczesniejsze;
  const std::time_t teraz = std::time(nullptr);
  for (int sekunda = 0; sekunda < 60; ++sekunda) {
    const std::time_t chwila = teraz + sekunda;
    char znacznik[32];
    std::strftime(znacznik, sizeof znacznik, "%Y%m%d-%H%M%S", std::localtime(&chwila));
    wczesniejsze.push_back(db.string() + ".uszkodzona-" + znacznik);
    zapisz_plik(wczesniejsze.back(), "wcześniejsza");
  }
  zapisz_plik(db, "nie baza");

  const std::string odlozona = napraw().value()["uszkodzona"];

  EXPECT_TRUE(odlozona.ends_with("-2")) << odlozona;
  EXPECT_EQ(wczytaj_plik(odlozona), "nie baza");
  // None of the earlier copies may be overwritten.
  for (const std::string& plik : wczesniejsze) EXPECT_EQ(wczytaj_plik(plik), "wcześniejsza") << plik;
}

// Archives dated past 2262 or before 1882, beyond the standard file clock,
// take their place in the order like any other.
TEST_F(NaprawaBazy, backup_times_beyond_the_file_clock_count) {
  // Dated newest first by kopie_zapasowe, then two are re-dated. The list must follow the real
  // times, 2300, now and 1700, not the order of writing.
  kopie_zapasowe({{"biezaca.zip", {{"arkadon.sqlite", Rodzaj::zdrowa, "biezaca"}}},
                  {"przyszla.zip", {{"arkadon.sqlite", Rodzaj::zdrowa, "przyszla"}}},
                  {"dawna.zip", {{"arkadon.sqlite", Rodzaj::zdrowa, "dawna"}}}});
  ustaw_rok(kopie / "przyszla.zip", 2300);
  ustaw_rok(kopie / "dawna.zip", 1700);
  std::vector<std::string> nazwy;
  for (const nb::Kopia& kopia : nb::lista_kopii(kopie)) nazwy.push_back(kopia.plik.filename());
  EXPECT_EQ(nazwy, (std::vector<std::string>{"przyszla.zip", "biezaca.zip", "dawna.zip"}));

  zapisz_plik(db, "nie baza");
  const json raport = napraw().value();

  EXPECT_EQ(raport["przywrocono"], "przyszla.zip");
  // ustaw_rok sets local noon, so the backup's time reads "2300-01-01T12:00".
  EXPECT_EQ(raport["kopia_z"], "2300-01-01T12:00");
  EXPECT_EQ(znak_bazy(db), "przyszla");
}

// The step at which the child process below ends itself, as a kill would.
std::string krok_konca;

// Installed as nb::_po_kroku in the child only. _exit(0) ends the process at once, running no
// destructors and no atexit handlers, as a kill would, and status 0 tells the parent the step was
// reached.
void zakoncz_na_kroku(std::string_view krok) {
  if (krok == krok_konca) _exit(0);
}

// A start after a kill at any step of a repair ends with the restored
// database and its report, the damaged file and its side files kept under
// one set-aside name, and nothing of the damaged file next to the restored
// one.
TEST_F(NaprawaBazy, a_kill_at_any_step_ends_in_a_finished_repair_at_the_next_start) {
  // For each named step, with and without backups, a child process runs the repair and dies at
  // that step. The parent then runs the repair again as the next start and checks what it ends
  // with.
  kopie_zapasowe({{"kopia.zip", {{"arkadon.sqlite", Rodzaj::zdrowa, "z kopii"}}}});
  for (const bool z_kopii : {true, false}) {
    if (!z_kopii) fs::remove_all(kopie);
    for (const char* krok : {"odlozona", "boczne_odlozone", "kopia_gotowa", "raport_gotowy", "boczne_usuniete",
                             "baza_na_miejscu", "raport_na_miejscu"}) {
      SCOPED_TRACE(std::string(krok) + (z_kopii ? "" : " without backups"));
      fs::remove_all(folder_bazy);
      fs::create_directories(folder_bazy);
      zapisz_plik(db, "nie baza");
      // The check does not consume a "-shm"; SQLite would use it with the
      // restored file.
      zapisz_plik(db.string() + "-shm", "indeks");
      // Set before fork, so the child's copy of memory holds it.
      krok_konca = krok;
      const pid_t dziecko = fork();
      ASSERT_GE(dziecko, 0);
      if (dziecko == 0) {
        // Only the child gets the hook, so the parent's repair below runs to the end.
        nb::_po_kroku = zakoncz_na_kroku;
        try {
          napraw();
        } catch (...) {
        }
        // Also keeps the child from running the rest of the test program; status 1 fails the check
        // below.
        _exit(1);  // the step was never reached
      }
      int stan = 0;
      ASSERT_EQ(waitpid(dziecko, &stan, 0), dziecko);
      ASSERT_TRUE(WIFEXITED(stan) && WEXITSTATUS(stan) == 0) << stan;

      napraw();

      const std::optional<json> raport = nb::odczytaj(db.string());
      ASSERT_TRUE(raport.has_value());
      if (z_kopii) {
        EXPECT_EQ(znak_bazy(db), "z kopii");
        EXPECT_EQ((*raport)["przywrocono"], "kopia.zip");
      } else {
        EXPECT_FALSE(fs::exists(db));
        EXPECT_EQ((*raport)["przywrocono"], "");
      }
      const std::string odlozona = (*raport)["uszkodzona"];
      EXPECT_EQ(wczytaj_plik(odlozona), "nie baza");
      EXPECT_EQ(wczytaj_plik(odlozona + "-shm"), "indeks");
      // One set-aside copy of the one damaged file, the one the report names.
      std::set<std::string> odlozone;
      for (const auto& plik : drzewo(folder_bazy))
        if (plik.starts_with("arkadon.sqlite.uszkodzona-")) odlozone.insert(plik);
      // Exactly one set-aside copy and its -shm may exist, and the -shm may not stay next to the
      // restored database.
      EXPECT_EQ(odlozone, (std::set<std::string>{fs::path(odlozona).filename(), fs::path(odlozona).filename().string() + "-shm"}));
      EXPECT_FALSE(fs::exists(db.string() + "-shm"));
      // No leftover whose name contains "robocza" may remain.
      for (const auto& plik : drzewo(folder_bazy)) EXPECT_EQ(plik.find("robocza"), std::string::npos) << plik;
      EXPECT_TRUE(drzewo(tmp).empty());
    }
  }
}

// A file operation that fails at any step of a repair, for want of space or
// rights or on a broken disk, loses nothing: the damaged file stays set
// aside or in place, what the check could not finish the next start does,
// and a failure that stops the start carries the advice the user then reads.
TEST_F(NaprawaBazy, a_failed_file_operation_at_any_step_loses_nothing) {
  // Both advice texts are only checked as prefixes. For io_error the empty text means
  // rada_dla_systemu_plikow must give no advice at all.
  const struct {
    std::errc kod;
    std::string rada;  // its beginning
  } bledy[] = {
      {std::errc::no_space_on_device, "Na dysku zabrakło miejsca ("},
      {std::errc::permission_denied, "Program nie ma uprawnień do zapisu w tym miejscu ("},
      {std::errc::io_error, ""},
  };
  kopie_zapasowe({{"kopia.zip", {{"arkadon.sqlite", Rodzaj::zdrowa, "z kopii"}}}});
  const auto uszkodz = [&] {
    fs::remove_all(folder_bazy);
    fs::create_directories(folder_bazy);
    zapisz_plik(db, "nie baza");
    zapisz_plik(db.string() + "-shm", "indeks");
  };
  // A counting run with no failure learns how many file operations one repair makes; every later
  // round fails one of them.
  uszkodz();
  std::size_t kroki = 0;
  {
    kalvon_test::AwariaPlikow licznik;
    napraw();
    kroki = licznik.kroki().size();
  }
  ASSERT_GE(kroki, 4u);

  for (std::size_t krok = 1; krok <= kroki; ++krok)
    for (const auto& blad : bledy) {
      uszkodz();
      std::string zawiodla;
      {
        kalvon_test::AwariaPlikow awaria(krok, blad.kod);
        try {
          // A failure may also be handled inside the repair and not reach this call; both outcomes
          // are accepted.
          napraw();
        } catch (const fs::filesystem_error& e) {
          EXPECT_EQ(e.code(), blad.kod);
          const std::string rada = kalvon_core::errors::rada_dla_systemu_plikow(e);
          EXPECT_EQ(blad.rada.empty() ? rada : rada.substr(0, blad.rada.size()), blad.rada) << rada;
        }
        // Read while the failure is still installed, it names the failed operation for the trace.
        zawiodla = awaria.zawiodla();
      }
      SCOPED_TRACE(std::to_string(krok) + ": " + zawiodla);
      // Runs with no failure installed.
      napraw();  // the next start

      const std::optional<json> raport = nb::odczytaj(db.string());
      ASSERT_TRUE(raport.has_value());
      EXPECT_EQ(znak_bazy(db), "z kopii");
      EXPECT_EQ((*raport)["przywrocono"], "kopia.zip");
      const std::string odlozona = (*raport)["uszkodzona"];
      EXPECT_EQ(wczytaj_plik(odlozona), "nie baza");
      EXPECT_EQ(wczytaj_plik(odlozona + "-shm"), "indeks");
      std::set<std::string> odlozone;
      for (const auto& plik : drzewo(folder_bazy)) {
        if (plik.starts_with("arkadon.sqlite.uszkodzona-")) odlozone.insert(plik);
        EXPECT_EQ(plik.find("robocza"), std::string::npos) << plik;
      }
      EXPECT_EQ(odlozone, (std::set<std::string>{fs::path(odlozona).filename(), fs::path(odlozona).filename().string() + "-shm"}));
      EXPECT_FALSE(fs::exists(db.string() + "-shm"));
    }
}

TEST(naprawa_bazy, report_text_is_one_line_with_the_exact_separators) {
  // Backslashes, quotes and a tab are escaped, non-ASCII text stays raw, and the keys keep their
  // order with ", " and ": " between them, all on one line.
  json raport = json::object();
  raport["uszkodzona"] = "C:\\Dane\\zażółć \"gęślą\"\tjaźń.sqlite.uszkodzona-20240102-030405";
  raport["przywrocono"] = "kopia ż.zip";
  raport["kopia_z"] = "2024-01-02T03:04";
  raport["kiedy"] = "2024-01-02T03:04:05";
  EXPECT_EQ(nb::_tekst_raportu(raport),
            "{\"uszkodzona\": \"C:\\\\Dane\\\\zażółć \\\"gęślą\\\"\\tjaźń.sqlite.uszkodzona-20240102-030405\", "
            "\"przywrocono\": \"kopia ż.zip\", \"kopia_z\": \"2024-01-02T03:04\", \"kiedy\": \"2024-01-02T03:04:05\"}");
}

TEST(naprawa_bazy, health_test) {
  kalvon_test::TempDir dir;
  // The folder name holds characters that mean something in an SQLite URI.
  const fs::path folder = dir / "kopia ?mode=rwc#%20ż";
  fs::create_directories(folder);
  zdrowa_baza(folder / "zdrowa.db", "z");
  zdrowa_baza(folder / "bez_settings.db", "z", 10, "ustawienia");
  zapisz_plik(folder / "uszkodzona.db", uszkodzona_baza(folder));
  zapisz_plik(folder / "tekst.db", "nie baza");
  zapisz_plik(folder / "pusta.db", "");
  zdrowa_baza(folder / "wal.db", "z");
  {
    Baza baza(folder / "wal.db");
    baza.wykonaj("PRAGMA journal_mode=WAL");
  }
  // With no required tables an empty file counts as healthy, but not once settings is required. A
  // WAL-mode database counts as healthy, and a missing file does not.
  const std::vector<std::string> settings = {"settings"};
  struct {
    const char* plik;
    std::vector<std::string> wymagane;
    bool zdrowa;
  } przypadki[] = {
      {"zdrowa.db", settings, true},
      {"zdrowa.db", {"settings", "dane"}, true},
      {"zdrowa.db", {"settings", "brak"}, false},
      {"bez_settings.db", settings, false},
      {"uszkodzona.db", settings, false},
      {"tekst.db", settings, false},
      {"pusta.db", settings, false},
      {"pusta.db", {}, true},
      {"wal.db", settings, true},
      {"brak.db", {}, false},
  };
  for (const auto& przypadek : przypadki) {
    SCOPED_TRACE(przypadek.plik);
    EXPECT_EQ(nb::_baza_zdrowa((folder / przypadek.plik).string(), przypadek.wymagane), przypadek.zdrowa);
  }
  // Read-only: the test creates nothing, not even for a missing file.
  EXPECT_FALSE(fs::exists(folder / "brak.db"));
}

TEST(naprawa_bazy, reading_the_report) {
  kalvon_test::TempDir dir;
  const std::string db = (dir / "baza.sqlite").string();
  // The report sits next to the database, named by adding ".naprawa.json".
  EXPECT_EQ(nb::plik_informacji(db), db + ".naprawa.json");
  EXPECT_EQ(nb::odczytaj(db), std::nullopt);

  // JSON null is read as a null value, not as no report. Invalid UTF-8, cut text, nesting 100000
  // deep and an empty file all give no report.
  const struct {
    std::string tresc;
    std::optional<json> wynik;
  } przypadki[] = {
      {R"({"uszkodzona": "ż", "przywrocono": ""})", json{{"uszkodzona", "ż"}, {"przywrocono", ""}}},
      {"null", json(nullptr)},
      {"{\"uszkodzona\": \"\xff\xfe\"}", std::nullopt},
      {"{\"uszkodzona\": ", std::nullopt},
      {"{\"uszkodzona\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& przypadek : przypadki) {
    SCOPED_TRACE(przypadek.tresc);
    zapisz_plik(nb::plik_informacji(db), przypadek.tresc);
    EXPECT_EQ(nb::odczytaj(db), przypadek.wynik);
  }

  // Deletes the report. A second call, or one whose folder does not exist, must not throw.
  nb::przeczytane(db);
  EXPECT_FALSE(fs::exists(nb::plik_informacji(db)));
  EXPECT_NO_THROW(nb::przeczytane(db));
  EXPECT_NO_THROW(nb::przeczytane((dir / "brak" / "baza.sqlite").string()));
}

// Builds a request with the given method, path and body.
web::Request zadanie(const char* metoda, const char* sciezka, std::string tresc = "") {
  web::Request zadanie;
  zadanie.method = metoda;
  zadanie.path = sciezka;
  zadanie.body = std::move(tresc);
  return zadanie;
}

// Expects status 200 and parses the body; a body that is not JSON throws.
json odpowiedz(const web::App& app, const web::Request& zadanie) {
  const web::Response odpowiedz = app.handle(zadanie);
  EXPECT_EQ(odpowiedz.status, 200) << odpowiedz.body;
  return json::parse(odpowiedz.body);
}

// The interface shows the report until it confirms it; the routes stand ahead
// of everything registered earlier, the catch-all interface mount included.
TEST(naprawa_bazy, routes_show_the_report_until_it_is_confirmed) {
  kalvon_test::TempDir dir;
  fs::create_directories(dir / "interfejs" / "api" / "naprawa-bazy");
  // The page sits where the catch-all mount would serve the API path, so an answer of "strona"
  // would show the mount ahead of the routes.
  zapisz_plik(dir / "interfejs" / "api" / "naprawa-bazy" / "index.html", "strona");
  web::App app;
  app.add_route({"GET"}, "/api/inne", [](const web::Request&, web::Response& res) { web::send_json(res, 1); });
  app.mount("/", dir / "interfejs");
  std::string db = (dir / "baza.sqlite").string();
  nb::zarejestruj_trasy(app, [&] { return db; });

  // Routes are listed in matching order; both report routes come ahead of the earlier route and
  // the mount.
  ASSERT_EQ(app.routes().size(), 4u);
  EXPECT_EQ(app.routes()[0].methods, std::vector<std::string>{"GET"});
  EXPECT_EQ(app.routes()[0].path, "/api/naprawa-bazy");
  EXPECT_EQ(app.routes()[1].methods, std::vector<std::string>{"POST"});
  EXPECT_EQ(app.routes()[1].path, "/api/naprawa-bazy/przeczytane");
  EXPECT_EQ(app.routes()[2].path, "/api/inne");
  EXPECT_TRUE(app.routes()[3].is_mount());

  // With no report the route answers with an empty object.
  EXPECT_EQ(odpowiedz(app, zadanie("GET", "/api/naprawa-bazy")), json::object());
  zapisz_plik(db, "nie baza");
  // The backup folder does not exist, so the report names no restored copy.
  const json raport = nb::sprawdz_i_napraw(db, (dir / "kopie").string()).value();
  EXPECT_EQ(odpowiedz(app, zadanie("GET", "/api/naprawa-bazy")), raport);
  EXPECT_EQ(odpowiedz(app, zadanie("GET", "/api/naprawa-bazy")), raport);

  // The confirmation ignores its body, and it answers ok again even when no report is left.
  EXPECT_EQ(odpowiedz(app, zadanie("POST", "/api/naprawa-bazy/przeczytane", "nie json")), (json{{"ok", true}}));
  EXPECT_EQ(odpowiedz(app, zadanie("GET", "/api/naprawa-bazy")), json::object());
  EXPECT_EQ(odpowiedz(app, zadanie("POST", "/api/naprawa-bazy/przeczytane")), (json{{"ok", true}}));

  // The database path is asked for anew on every request.
  db = (dir / "inna.sqlite").string();
  zapisz_plik(nb::plik_informacji(db), R"({"uszkodzona": "inna"})");
  EXPECT_EQ(odpowiedz(app, zadanie("GET", "/api/naprawa-bazy")), (json{{"uszkodzona", "inna"}}));
}

TEST(naprawa_bazy, false_like_report_is_shown_as_an_empty_object) {
  kalvon_test::TempDir dir;
  const std::string db = (dir / "baza.sqlite").string();
  web::App app;
  nb::zarejestruj_trasy(app, [&] { return db; });
  // null, empty containers, false, 0, an empty string and text that is not JSON all show as an
  // empty object; [1] is shown as it is.
  const std::pair<const char*, json> przypadki[] = {
      {"null", json::object()},  {"[]", json::object()}, {"{}", json::object()},    {"false", json::object()},
      {"0", json::object()},     {"\"\"", json::object()}, {"nie json", json::object()}, {"[1]", json::array({1})},
  };
  for (const auto& [tresc, wynik] : przypadki) {
    SCOPED_TRACE(tresc);
    zapisz_plik(nb::plik_informacji(db), tresc);
    EXPECT_EQ(odpowiedz(app, zadanie("GET", "/api/naprawa-bazy")), wynik);
  }
}

}  // namespace
