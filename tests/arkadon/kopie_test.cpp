// Arkadon's backups: an archive taken while another connection writes holds
// a healthy database that the repair check accepts, archives come whole or
// not at all, and only the newest of our own archives are kept.
#include "app/kopie.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "kalvon_core/naprawa_bazy.hpp"
#include "kalvon_core/product.hpp"
#include "kalvon_core/store.hpp"
#include "store/naprawa_bazy_internal.hpp"
#include "support/naprawa_pliki.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace kopie = arkadon::app::kopie;
namespace store = kalvon_core::store;
using namespace kalvon_test::naprawa;
using namespace std::chrono_literals;
using kalvon_core::utf8_path;

namespace {

class KopieTest : public ::testing::Test {
 protected:
  kalvon_test::TempDir dir;
  kalvon_test::ScopedEnv data{"ARKADON_DATA", (dir / "data").c_str()};
  fs::path kopie_dir = dir / "data" / "backups";

  void SetUp() override {
    kalvon_core::product::configure(kalvon_core::product::ARKADON, "test", kalvon_core::utf8_text(dir.path()));
    store::init();
  }

  // Empty files named like archives, the first the newest, an hour apart.
  void archiwa(const std::vector<std::string>& nazwy, fs::file_time_type najnowsze = fs::file_time_type::clock::now()) {
    fs::create_directories(kopie_dir);
    for (std::size_t i = 0; i < nazwy.size(); ++i) {
      zapisz_plik(kopie_dir / utf8_path(nazwy[i]), "x");
      fs::last_write_time(kopie_dir / utf8_path(nazwy[i]), najnowsze - std::chrono::hours(i));
    }
  }

  std::vector<std::string> w_folderze() {
    std::vector<std::string> nazwy;
    for (const auto& wpis : fs::directory_iterator(kopie_dir)) nazwy.push_back(kalvon_core::utf8_text(wpis.path().filename()));
    std::sort(nazwy.begin(), nazwy.end());
    return nazwy;
  }
};

TEST_F(KopieTest, a_backup_taken_while_another_connection_writes_is_healthy) {
  store::conn([](store::Connection& c) {
    c.exec("CREATE TABLE zlecenia (id INTEGER PRIMARY KEY, opis TEXT)");
    c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
           "INSERT INTO zlecenia (opis) SELECT printf('%.200c', 'z') FROM n");
  });
  std::atomic<bool> dosc{false};
  std::atomic<int> zapisy{0};
  std::thread piszacy([&] {
    Baza baza(utf8_path(store::db_path()));
    baza.wykonaj("PRAGMA busy_timeout=10000");
    while (!dosc) {
      baza.wykonaj("INSERT INTO zlecenia (opis) VALUES ('w trakcie kopii')");
      ++zapisy;
    }
  });
  std::vector<fs::path> archiwa;
  for (int i = 0; i < 3; ++i) archiwa.push_back(kopie::zrob_kopie(utf8_path(store::db_path()), kopie_dir, "arkadon.sqlite", "arkadon-"));
  dosc = true;
  piszacy.join();
  EXPECT_GT(zapisy.load(), 0);

  for (const auto& archiwum : archiwa) {
    const auto zawartosc = czytaj_zip(archiwum);
    ASSERT_EQ(zawartosc.size(), 1u);
    EXPECT_EQ(zawartosc[0].first, "arkadon.sqlite");
    const fs::path wypakowana = dir / "wypakowana.sqlite";
    zapisz_plik(wypakowana, zawartosc[0].second);
    EXPECT_TRUE(kalvon_core::naprawa_bazy::_baza_zdrowa(kalvon_core::utf8_text(wypakowana), {"settings", "uploads", "zlecenia"}));
    // One self-contained file: nothing of it waits in a write-ahead log.
    EXPECT_FALSE(fs::exists(fs::path(wypakowana).concat("-wal")));
    Baza baza(wypakowana);
    EXPECT_GE(std::stoi(baza.wartosc("SELECT count(*) FROM zlecenia")), 20000);
    EXPECT_EQ(baza.wartosc("PRAGMA journal_mode"), "delete");
  }
  // Archives made within one second get names of their own; no temporary
  // file is left behind.
  EXPECT_EQ(kopie::nasze_kopie(kopie_dir, "arkadon-").size(), 3u);
  EXPECT_EQ(w_folderze().size(), 3u);
}

TEST_F(KopieTest, the_repair_check_restores_our_archive) {
  store::set_setting("znak", "przed awarią");
  kopie::zrob_kopie(utf8_path(store::db_path()), kopie_dir, "arkadon.sqlite", "arkadon-");
  zapisz_plik(utf8_path(store::db_path()), std::string(8192, 'B'));
  for (const char* bok : {"-wal", "-shm"}) fs::remove(utf8_path(store::db_path() + bok));
  const auto raport = kalvon_core::naprawa_bazy::sprawdz_i_napraw(store::db_path(), kalvon_core::utf8_text(kopie_dir));
  ASSERT_TRUE(raport);
  EXPECT_NE((*raport)["przywrocono"], "");
  EXPECT_EQ(store::get_setting("znak"), "przed awarią");
}

TEST_F(KopieTest, a_failed_backup_leaves_no_archive_and_no_temporary_file) {
  EXPECT_THROW(kopie::zrob_kopie(dir / "nie-ma.sqlite", kopie_dir, "arkadon.sqlite", "arkadon-"), store::SqliteError);
  EXPECT_TRUE(w_folderze().empty());
}

TEST_F(KopieTest, only_the_newest_of_our_archives_are_kept) {
  archiwa({"arkadon-20260105-100000.zip", "moje.zip", "arkadon-20260104-100000-2.zip", "arkadon-20260104-100000.zip",
           "arkadon-stara.zip", "arkadon-20260101-100000.zip"});
  EXPECT_EQ(kopie::zachowaj_najnowsze(kopie_dir, "arkadon-", 2), 2);
  EXPECT_EQ(w_folderze(), (std::vector<std::string>{"arkadon-20260104-100000-2.zip", "arkadon-20260105-100000.zip",
                                                    "arkadon-stara.zip", "moje.zip"}));
  // Fewer than one would leave no backup at all: one stays.
  EXPECT_EQ(kopie::zachowaj_najnowsze(kopie_dir, "arkadon-", 0), 1);
  EXPECT_EQ(kopie::nasze_kopie(kopie_dir, "arkadon-").size(), 1u);
}

TEST_F(KopieTest, an_automatic_backup_is_due_when_our_newest_is_a_day_old) {
  EXPECT_TRUE(kopie::potrzebna_automatyczna(kopie_dir, "arkadon-"));  // no folder, no archive
  archiwa({"moje.zip"});
  EXPECT_TRUE(kopie::potrzebna_automatyczna(kopie_dir, "arkadon-"));  // archives by hand do not count
  archiwa({"arkadon-20260101-100000.zip"}, fs::file_time_type::clock::now() - 25h);
  EXPECT_TRUE(kopie::potrzebna_automatyczna(kopie_dir, "arkadon-"));
  archiwa({"arkadon-20260102-100000.zip"}, fs::file_time_type::clock::now() - 23h);
  EXPECT_FALSE(kopie::potrzebna_automatyczna(kopie_dir, "arkadon-"));
}

TEST_F(KopieTest, housekeeping_sweeps_old_files_and_makes_the_automatic_backup) {
  const fs::path stary = utf8_path(store::upload_dir()) / "stary.pdf";
  const fs::path nowy = utf8_path(store::upload_dir()) / "nowy.pdf";
  zapisz_plik(stary, "x");
  zapisz_plik(nowy, "x");
  store::add_upload("stary", "stary.pdf", kalvon_core::utf8_text(stary));
  store::add_upload("nowy", "nowy.pdf", kalvon_core::utf8_text(nowy));
  fs::last_write_time(stary, fs::file_time_type::clock::now() - std::chrono::hours(24 * 31));
  zapisz_plik(utf8_path(store::output_dir()) / "wynik.pdf", "x");
  fs::last_write_time(utf8_path(store::output_dir()) / "wynik.pdf", fs::file_time_type::clock::now() - std::chrono::hours(24 * 31));

  kopie::Kopie kopie({.pauza = 0ms});
  kopie.uruchom_porzadki();
  const auto koniec = std::chrono::steady_clock::now() + 60s;
  while (kopie.stan()["automatyczna"] == "" && std::chrono::steady_clock::now() < koniec) std::this_thread::sleep_for(50ms);
  const auto stan = kopie.stan();
  ASSERT_EQ(stan["kopie"].size(), 1u);
  EXPECT_EQ(stan["automatyczna"], "Automatyczna kopia zapasowa „" + stan["kopie"][0]["nazwa"].get<std::string>() + "” zrobiona.");
  EXPECT_FALSE(store::get_upload("stary"));
  EXPECT_FALSE(fs::exists(stary));
  EXPECT_TRUE(store::get_upload("nowy"));
  EXPECT_FALSE(fs::exists(utf8_path(store::output_dir()) / "wynik.pdf"));
}

// At the start every temporary file of a backup is a leftover of a run
// killed mid-backup, also one written in the very second of the start;
// archives, ours and those put there by hand, stay.
TEST_F(KopieTest, the_start_removes_backup_temporaries_whatever_their_time) {
  archiwa({"arkadon-20260105-100000.zip", "moje.zip"});
  for (const char* nazwa : {".kopia-0123456789abcdef.sqlite", ".kopia-0123456789abcdef.sqlite-journal",
                            ".kopia-fedcba9876543210.zip.tmp"})
    zapisz_plik(kopie_dir / utf8_path(nazwa), "x");
  kopie::usun_pozostalosci(kopie_dir);
  EXPECT_EQ(w_folderze(), (std::vector<std::string>{"arkadon-20260105-100000.zip", "moje.zip"}));
}

// The daily backup is made while the program runs, not only at its start.
TEST_F(KopieTest, housekeeping_makes_the_daily_backup_while_the_program_runs) {
  kopie::Kopie kopie({.pauza = 0ms, .co_ile = 20ms});
  kopie.uruchom_porzadki();
  const auto doczekaj = [&](std::size_t ile) {
    const auto koniec = std::chrono::steady_clock::now() + 60s;
    while (kopie::nasze_kopie(kopie_dir, "arkadon-").size() < ile && std::chrono::steady_clock::now() < koniec)
      std::this_thread::sleep_for(20ms);
    return kopie::nasze_kopie(kopie_dir, "arkadon-").size();
  };
  ASSERT_EQ(doczekaj(1), 1u);
  // Checked again and again, but made only when due: a day after the last.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(kopie::nasze_kopie(kopie_dir, "arkadon-").size(), 1u);
  fs::last_write_time(kopie::nasze_kopie(kopie_dir, "arkadon-")[0].path(), fs::file_time_type::clock::now() - 25h);
  EXPECT_EQ(doczekaj(2), 2u);
}

// Stopping during the pause ends the thread at once, with nothing done: the
// pause must not hold the end of the program up, and an old result and an
// old upload that the sweeps would remove stay.
TEST_F(KopieTest, housekeeping_ended_during_its_pause_does_nothing) {
  const fs::path wynik = utf8_path(store::output_dir()) / "stary wynik.pdf";
  const fs::path upload = utf8_path(store::upload_dir()) / "stary.pdf";
  for (const fs::path& plik : {wynik, upload}) {
    zapisz_plik(plik, "x");
    fs::last_write_time(plik, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  }
  store::add_upload("stary", "stary.pdf", kalvon_core::utf8_text(upload));

  auto kopie = std::make_unique<kopie::Kopie>(kopie::Rytm{.pauza = 60s, .co_ile = 1h});
  kopie->uruchom_porzadki();
  // Ended on a thread of its own: housekeeping that never stops fails here
  // instead of running into the test's time limit.
  std::promise<void> zakonczona;
  auto koniec = zakonczona.get_future();
  std::thread([kopie = std::move(kopie), zakonczona = std::move(zakonczona)]() mutable {
    kopie.reset();
    zakonczona.set_value();
  }).detach();
  ASSERT_EQ(koniec.wait_for(20s), std::future_status::ready) << "housekeeping did not stop";

  EXPECT_TRUE(kopie::nasze_kopie(kopie_dir, "arkadon-").empty());
  EXPECT_TRUE(fs::exists(wynik));
  EXPECT_TRUE(fs::exists(upload));
  EXPECT_TRUE(store::get_upload("stary"));
}

// One backup at a time: a request while one is being written is answered at
// once, and the list says that one is being written. Here the database is
// held locked by another connection, which keeps the first backup waiting.
TEST(kopie_test, a_request_while_a_backup_is_written_is_answered_at_once) {
  kalvon_test::TempDir dir;
  kalvon_test::ScopedEnv data{"ARKADON_DATA", (dir / "data").c_str()};
  kalvon_core::product::configure(kalvon_core::product::ARKADON, "test", kalvon_core::utf8_text(dir.path()));
  // No store::init: its idle connection would keep the lock below from
  // being taken.
  store::ensure_dirs();
  zdrowa_baza(utf8_path(store::db_path()), "baza");
  auto blokada = std::make_unique<Baza>(utf8_path(store::db_path()));
  blokada->wykonaj("BEGIN EXCLUSIVE");
  blokada->wykonaj("INSERT INTO settings VALUES ('w', 'toku')");

  kopie::Kopie kopie;
  std::atomic<bool> zrobiona{false};
  std::thread pierwsza([&] {
    try {
      kopie.zrob_teraz();
      zrobiona = true;
    } catch (...) {
    }
  });
  const auto koniec = std::chrono::steady_clock::now() + 20s;
  while (kopie.stan()["trwa"] != true && std::chrono::steady_clock::now() < koniec) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(kopie.stan()["trwa"], true);

  const auto poczatek = std::chrono::steady_clock::now();
  try {
    kopie.zrob_teraz();
    ADD_FAILURE() << "a second backup was made";
  } catch (const kalvon_core::web::HttpError& e) {
    EXPECT_EQ(e.status, 409);
    EXPECT_EQ(e.detail, "Kopia zapasowa już powstaje — poczekaj chwilę.");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - poczatek, 5s);

  blokada->wykonaj("COMMIT");
  blokada.reset();
  pierwsza.join();
  EXPECT_TRUE(zrobiona);
  EXPECT_EQ(kopie.stan()["trwa"], false);
  EXPECT_EQ(kopie::nasze_kopie(utf8_path(store::backup_dir()), "arkadon-").size(), 1u);
}

}  // namespace
