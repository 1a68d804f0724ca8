// Uploads and backups when a file operation fails at any of their steps
// (a full disk, missing rights, a broken disk): what the user had stays, no
// half file shows under a final name, and the user reads the Polish advice
// for the failure, or the general sentence where there is none.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/kopie.hpp"
#include "app/pliki.hpp"
#include "kalvon_core/errors.hpp"
#include "kalvon_core/product.hpp"
#include "kalvon_core/store.hpp"
#include "support/awaria_plikow.hpp"
#include "support/naprawa_pliki.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
namespace kopie = arkadon::app::kopie;
namespace store = kalvon_core::store;
namespace web = kalvon_core::web;
using kalvon_core::json;
using kalvon_test::AwariaPlikow;
using namespace kalvon_test::naprawa;
using namespace std::chrono_literals;

namespace {

struct Blad {
  std::errc kod;
  int status;
  std::string poczatek;  // of the `detail` the user reads
};
const Blad BLEDY[] = {
    {std::errc::no_space_on_device, 507, "Na dysku zabrakło miejsca ("},
    {std::errc::permission_denied, 500, "Program nie ma uprawnień do zapisu w tym miejscu ("},
    {std::errc::io_error, 500, "Coś poszło nie tak przy wykonywaniu tej operacji."},
};

// Steps whose failure fails the operation; a removal that fails leaves a
// leftover for the housekeeping and the operation goes on ("": none failed).
bool konczy_operacje(const std::string& krok) { return !krok.empty() && krok != "remove"; }

struct Odpowiedz {
  int status = 0;
  json tresc;
};

class AwariePlikow : public ::testing::Test {
 protected:
  void SetUp() override {
    kalvon_core::product::configure(kalvon_core::product::ARKADON, "test", dir.path().string());
    store::init();
    kalvon_core::errors::zarejestruj_obsluge_bledow(*app);
    arkadon::app::pliki::zarejestruj_trasy(*app, 1 << 20);
    kopie::zarejestruj_trasy(*app, std::make_shared<kopie::Kopie>());
    serwer = std::make_unique<kalvon_test::TestServer>(app);
  }

  Odpowiedz wyslij(const std::string& sciezka, const std::string& tresc = "") {
    const auto wynik = serwer->client()->Post(sciezka, tresc, "application/octet-stream");
    if (!wynik) {
      ADD_FAILURE() << sciezka << ": no answer";
      return {};
    }
    return {wynik->status, json::parse(wynik->body, nullptr, false)};
  }

  // The answer to `zapytanie` run with the `krok`-th file operation failing
  // as `blad` says, and the name of the operation that failed. The real
  // operations are back before the test looks around.
  template <class Zapytanie>
  std::pair<Odpowiedz, std::string> z_awaria(std::size_t krok, const Blad& blad, Zapytanie&& zapytanie) {
    AwariaPlikow awaria(krok, blad.kod);
    Odpowiedz odpowiedz = zapytanie();
    return {odpowiedz, awaria.zawiodla()};
  }

  // What the user read matches `blad`, and ends with the error sign.
  void sprawdz_komunikat(const Odpowiedz& odpowiedz, const Blad& blad) {
    EXPECT_EQ(odpowiedz.status, blad.status) << odpowiedz.tresc;
    const std::string detail = odpowiedz.tresc.value("detail", "");
    EXPECT_TRUE(detail.starts_with(blad.poczatek)) << detail;
    EXPECT_TRUE(detail.ends_with(odpowiedz.tresc.value("error_id", "?"))) << detail;
  }

  std::set<std::string> pliki_w(const fs::path& folder) {
    std::set<std::string> nazwy;
    std::error_code ec;
    for (const auto& wpis : fs::directory_iterator(folder, ec))
      if (wpis.is_regular_file()) nazwy.insert(wpis.path().filename().string());
    return nazwy;
  }

  kalvon_test::TempDir dir;
  kalvon_test::ScopedEnv data{"ARKADON_DATA", (dir / "data").c_str()};
  std::shared_ptr<web::App> app = std::make_shared<web::App>();
  std::unique_ptr<kalvon_test::TestServer> serwer;
};

TEST_F(AwariePlikow, a_backup_loses_nothing_whichever_step_fails) {
  const fs::path folder = store::backup_dir();
  store::set_setting("znak", "przed");
  const fs::path pierwsza = kopie::zrob_kopie(store::db_path(), folder, "arkadon.sqlite", "arkadon-");
  const std::string pierwsza_tresc = wczytaj_plik(pierwsza);
  // Back to the earlier backup alone, leftovers of a failed removal too.
  const auto tylko_pierwsza = [&] {
    for (const std::string& nazwa : pliki_w(folder))
      if (folder / nazwa != pierwsza) fs::remove(folder / nazwa);
  };

  std::size_t kroki = 0;
  {
    AwariaPlikow licznik;
    ASSERT_EQ(wyslij("/api/kopie").status, 200);
    const auto przebieg = licznik.kroki();
    kroki = przebieg.size();
    // The archive reaches the disk whole before it takes its final name: a
    // power cut after the rename must not leave an empty archive there.
    const auto zmiana_nazwy = std::find(przebieg.rbegin(), przebieg.rend(), "rename");
    ASSERT_NE(zmiana_nazwy, przebieg.rend()) << ::testing::PrintToString(przebieg);
    ASSERT_NE(std::next(zmiana_nazwy), przebieg.rend()) << ::testing::PrintToString(przebieg);
    EXPECT_EQ(*std::next(zmiana_nazwy), "sync") << ::testing::PrintToString(przebieg);
  }
  tylko_pierwsza();

  for (std::size_t krok = 1; krok <= kroki; ++krok)
    for (const Blad& blad : BLEDY) {
      const auto [odpowiedz, zawiodla] = z_awaria(krok, blad, [&] { return wyslij("/api/kopie"); });
      SCOPED_TRACE(std::to_string(krok) + ": " + zawiodla + ", " + blad.poczatek);
      if (konczy_operacje(zawiodla)) {
        sprawdz_komunikat(odpowiedz, blad);
        // No new archive, and no temporary file left either.
        EXPECT_EQ(pliki_w(folder), std::set<std::string>{pierwsza.filename().string()});
      } else {
        EXPECT_EQ(odpowiedz.status, 200) << odpowiedz.tresc;
      }
      // The earlier archive as it was, the database untouched, and every
      // archive under a final name whole.
      EXPECT_EQ(wczytaj_plik(pierwsza), pierwsza_tresc);
      EXPECT_EQ(store::get_setting("znak"), "przed");
      for (const std::string& nazwa : pliki_w(folder)) {
        if (nazwa.starts_with(".")) continue;
        const auto czlonkowie = czytaj_zip(folder / nazwa);
        ASSERT_EQ(czlonkowie.size(), 1u) << nazwa;
        zapisz_plik(dir / "sprawdzana.sqlite", czlonkowie[0].second);
        EXPECT_EQ(Baza(dir / "sprawdzana.sqlite").wartosc("PRAGMA quick_check"), "ok") << nazwa;
        fs::remove(dir / "sprawdzana.sqlite");
      }
      tylko_pierwsza();
    }
}

// The automatic backup has no request to answer: its outcome, with the
// advice and the sign of its log record, waits in the list for the user.
TEST_F(AwariePlikow, a_failed_automatic_backup_tells_the_advice_and_its_sign) {
  AwariaPlikow awaria(1, std::errc::no_space_on_device);
  kopie::Kopie automatyczna({.pauza = 0ms, .co_ile = 1h});
  automatyczna.uruchom_porzadki();
  const auto koniec = std::chrono::steady_clock::now() + 60s;
  while (automatyczna.stan()["automatyczna"] == "" && std::chrono::steady_clock::now() < koniec)
    std::this_thread::sleep_for(20ms);
  const std::string wynik = automatyczna.stan()["automatyczna"];
  EXPECT_TRUE(wynik.starts_with("Automatyczna kopia zapasowa nie powiodła się. Na dysku zabrakło miejsca (")) << wynik;
  const std::string przed_znakiem = " Znak błędu: ";
  ASSERT_GT(wynik.size(), przed_znakiem.size() + 8);
  EXPECT_EQ(wynik.substr(wynik.size() - 8 - przed_znakiem.size(), przed_znakiem.size()), przed_znakiem);
  EXPECT_EQ(wynik.substr(wynik.size() - 8).find_first_not_of("0123456789abcdef"), std::string::npos) << wynik;
  EXPECT_TRUE(automatyczna.stan()["kopie"].empty());
}

TEST_F(AwariePlikow, an_upload_loses_nothing_whichever_step_fails) {
  const fs::path uploads = store::upload_dir();
  ASSERT_EQ(wyslij("/api/pliki?nazwa=ulotka.pdf&id=00000000000000aa", "pierwsza").status, 200);
  const auto tylko_pierwsza = [&] {
    for (const json& rekord : store::list_uploads())
      if (rekord["file_id"] != "00000000000000aa") store::delete_upload(rekord["file_id"]);
  };

  std::size_t kroki = 0;
  {
    AwariaPlikow licznik;
    ASSERT_EQ(wyslij("/api/pliki?nazwa=ulotka.pdf", "druga").status, 200);
    kroki = licznik.kroki().size();
  }
  ASSERT_GE(kroki, 1u);  // at least the rename into the upload folder
  tylko_pierwsza();

  for (std::size_t krok = 1; krok <= kroki; ++krok)
    for (const Blad& blad : BLEDY) {
      const auto [odpowiedz, zawiodla] =
          z_awaria(krok, blad, [&] { return wyslij("/api/pliki?nazwa=ulotka.pdf", "druga"); });
      SCOPED_TRACE(std::to_string(krok) + ": " + zawiodla + ", " + blad.poczatek);
      if (konczy_operacje(zawiodla)) {
        sprawdz_komunikat(odpowiedz, blad);
        EXPECT_EQ(store::list_uploads().size(), 1u);
        EXPECT_EQ(pliki_w(uploads), std::set<std::string>{"ulotka.pdf"});
        // The body taken in does not linger either.
        EXPECT_TRUE(pliki_w(uploads / ".odbierane").empty());
      } else {
        EXPECT_EQ(odpowiedz.status, 200) << odpowiedz.tresc;
      }
      EXPECT_EQ(wczytaj_plik(uploads / "ulotka.pdf"), "pierwsza");
      EXPECT_TRUE(store::get_upload("00000000000000aa"));
      tylko_pierwsza();
    }
}

}  // namespace
