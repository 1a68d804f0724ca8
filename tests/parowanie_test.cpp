// Pairing of devices: the code, the guess limit, the secrets kept as hashes
// only, and the guard in front of an application, on a real store in a
// temporary folder with a clock of the test's own.
#include "kalvon_core/parowanie.hpp"

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "kalvon_core/errors.hpp"
#include "kalvon_core/product.hpp"
#include "kalvon_core/store.hpp"
#include "sha256.hpp"
#include "support/temp_dir.hpp"

namespace parowanie = kalvon_core::parowanie;
namespace store = kalvon_core::store;
namespace web = kalvon_core::web;
using kalvon_core::json;
using kalvon_core::errors::UserError;
using Clock = std::chrono::steady_clock;

namespace {

class ParowanieTest : public ::testing::Test {
 protected:
  kalvon_test::TempDir dir;
  // ARKADON_DATA is set for the fixture's lifetime. It is declared after `dir`, so it is set after
  // the folder exists and restored before the folder is removed.
  kalvon_test::ScopedEnv data{"ARKADON_DATA", (dir / "data").c_str()};
  // The clock starts at the real time but moves only when a test adds to it. Parowanie sees each
  // change because its callback reads this field through `this`.
  Clock::time_point teraz = Clock::now();
  bool siec = true;
  // The instance tests drive directly. The App subclass also registers it, so HTTP calls and
  // direct calls share its state.
  std::shared_ptr<parowanie::Parowanie> p;

  // The product is configured and the store initialised under the test's folder before the first
  // Parowanie is made over that store.
  void SetUp() override {
    kalvon_core::product::configure(kalvon_core::product::ARKADON, "test", dir.path().string());
    store::init();
    p = nowe();
  }
  // A further instance over the same store and the same fixture fields. Tests use it as another
  // run of the program, which can know devices only from the store.
  std::shared_ptr<parowanie::Parowanie> nowe() {
    return std::make_shared<parowanie::Parowanie>([this] { return siec; }, [this] { return teraz; });
  }
  // value() throws std::bad_optional_access when kod() returns empty, so this is used only while
  // `siec` is true.
  std::string kod() { return p->kod().value().tekst; }
  // The status and detail of the error `dzialanie` throws.
  static std::pair<int, std::string> odmowa(const std::function<void()>& dzialanie) {
    // HttpError keeps its own status and detail, and detail must hold a string or get throws.
    // UserError counts as 422 with its message. A normal return is {200, ""}. Any other exception
    // escapes and fails the test.
    try {
      dzialanie();
    } catch (const web::HttpError& e) {
      return {e.status, e.detail.get<std::string>()};
    } catch (const UserError& e) {
      return {422, e.what()};
    }
    return {200, ""};
  }
};

}  // namespace

// Fifty fresh codes must all differ. Each is nine characters: four from ZNAKI_KODU, a dash at
// index 4, four more, and each is valid for 10 minutes.
TEST_F(ParowanieTest, CodeIsEightCharactersWithoutLookAlikesAndChangesOnRequest) {
  std::set<std::string> kody;
  for (int i = 0; i < 50; ++i) {
    const auto k = p->nowy_kod().value();
    ASSERT_EQ(k.tekst.size(), 9u);
    EXPECT_EQ(k.tekst[4], '-');
    for (char c : k.tekst.substr(0, 4) + k.tekst.substr(5))
      EXPECT_NE(parowanie::ZNAKI_KODU.find(c), std::string_view::npos) << k.tekst;
    EXPECT_EQ(k.pozostalo, std::chrono::minutes(10));
    kody.insert(k.tekst);
  }
  EXPECT_EQ(kody.size(), 50u);
  for (char c : std::string("01IO")) EXPECT_EQ(parowanie::ZNAKI_KODU.find(c), std::string_view::npos);
  // Asked again it stays the same until it expires.
  const std::string k = kod();
  // At 9 minutes the same code comes back. At exactly 10 minutes a new one is issued, so the code
  // has expired at the boundary itself.
  teraz += std::chrono::minutes(9);
  EXPECT_EQ(kod(), k);
  teraz += std::chrono::minutes(1);
  EXPECT_NE(kod(), k);
}

TEST_F(ParowanieTest, NoCodeWhileNetworkAccessIsOff) {
  siec = false;
  EXPECT_FALSE(p->kod());
  EXPECT_FALSE(p->nowy_kod());
}

TEST_F(ParowanieTest, RightCodePairsOnceAndKeepsOnlyTheSecretsHash) {
  const std::string k = kod();
  // Case, spaces and the dash do not matter.
  std::string wpisany = k.substr(0, 4) + " " + k.substr(5);
  // The typed form is lowercased and has a space where the dash was. The name carries surrounding
  // spaces, which the stored row shows trimmed.
  for (auto& c : wpisany) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string sekret = p->sparuj(wpisany, "  Recepcja ", "10.0.0.7");
  EXPECT_EQ(sekret.size(), 64u);
  EXPECT_TRUE(p->rozpoznaj(sekret, "10.0.0.7"));

  // The skrot column must be the lowercase hex SHA-256 of the secret, two digits per byte, and no
  // column may contain the secret itself.
  const auto wiersze = store::conn([](store::Connection& c) { return c.query("SELECT * FROM sparowane_urzadzenia"); });
  ASSERT_EQ(wiersze.size(), 1u);
  const auto skrot = kalvon_core::sha256(sekret);
  std::string hex;
  for (unsigned char b : skrot) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(wiersze[0]["skrot"], hex);
  EXPECT_EQ(wiersze[0]["nazwa"], "Recepcja");
  EXPECT_EQ(wiersze[0]["adres"], "10.0.0.7");
  // Pairing counts as the first use, so both use timestamps are equal.
  EXPECT_EQ(wiersze[0]["pierwsze_uzycie"], wiersze[0]["ostatnie_uzycie"]);
  EXPECT_EQ(wiersze[0].dump().find(sekret), std::string::npos);

  // Used: the same code pairs no second device, and a new one is shown.
  EXPECT_EQ(odmowa([&] { p->sparuj(k, "Drugi", "10.0.0.8"); }).first, 422);
  // Spending the code replaces it, so kod() now returns a different one.
  EXPECT_NE(kod(), k);
  // Another run of the program knows the device from the store.
  EXPECT_TRUE(nowe()->rozpoznaj(sekret, "10.0.0.7"));
}

TEST_F(ParowanieTest, UnknownSecretsAreNotRecognised) {
  const std::string sekret = p->sparuj(kod(), "Recepcja", "10.0.0.7");
  std::string inny = sekret;
  inny[10] = inny[10] == 'a' ? 'b' : 'a';
  // Rejected variants: one character changed at index 10 ('a' becomes 'b', anything else becomes
  // 'a'), one character short, one extra, empty, and 64 zeros.
  for (const std::string& s : {inny, sekret.substr(0, 63), sekret + "0", std::string(), std::string(64, '0')})
    EXPECT_FALSE(p->rozpoznaj(s, "10.0.0.7")) << s;
}

TEST_F(ParowanieTest, ExpiredCodeIsRefused) {
  const std::string k = kod();
  // Advancing by exactly WAZNOSC_KODU is enough to make the code expire.
  teraz += parowanie::WAZNOSC_KODU;
  EXPECT_EQ(odmowa([&] { p->sparuj(k, "Recepcja", "10.0.0.7"); }).first, 422);
}

TEST_F(ParowanieTest, FiveWrongGuessesAMinuteThenAPauseForThatAddressOnly) {
  const std::string k = kod();
  for (int i = 0; i < parowanie::PROBY; ++i) {
    // Wrong guesses 5 s apart from one address. The loop leaves the clock 25 s past the first one.
    const auto [status, tekst] = odmowa([&] { p->sparuj("ZZZZ-ZZZZ", "Zgadywacz", "10.0.0.9"); });
    EXPECT_EQ(status, 422);
    EXPECT_EQ(tekst,
              "Ten kod parowania jest nieprawidłowy albo już nieważny. Sprawdź kod w programie na komputerze, na "
              "którym działa, w widoku Ustawienia: każdy kod działa 10 minut i tylko raz.");
    teraz += std::chrono::seconds(5);
  }
  // The sixth attempt within the minute waits, even with the right code.
  const auto [status, tekst] = odmowa([&] { p->sparuj(k, "Zgadywacz", "10.0.0.9"); });
  // Refused with 429 although k is right, so the limit is checked before the code. The 35 s in the
  // message is 60 − 25: the wait lasts until one minute after the first wrong guess.
  EXPECT_EQ(status, 429);
  EXPECT_EQ(tekst, "Za dużo błędnych prób. Odczekaj 35 s i wpisz kod jeszcze raz.");
  // Another address is not held up.
  EXPECT_EQ(odmowa([&] { p->sparuj("ZZZZ-ZZZZ", "Inny", "10.0.0.10"); }).first, 422);
  // A minute after the first wrong guess the address may try again.
  teraz += std::chrono::seconds(35);
  // Now 60 s past the first wrong guess, the right code pairs. The 429 attempt had not spent it.
  EXPECT_EQ(odmowa([&] { p->sparuj(k, "Zgadywacz", "10.0.0.9"); }).first, 200);
}

// Each bad name gets its own message. The last call pairs with the same k, so a rejected name
// leaves the code unspent.
TEST_F(ParowanieTest, NamesAreCheckedBeforeTheCodeIsSpent) {
  const std::string k = kod();
  static const struct {
    std::string nazwa;
    std::string tekst;
  } przypadki[] = {
      {"   ", "Wpisz nazwę tego urządzenia, np. „Komputer w recepcji”."},
      {"Zła\nnazwa", "Nazwa urządzenia może zawierać tylko zwykłe znaki, bez znaków sterujących."},
      {std::string(61, 'x'), "Nazwa urządzenia może mieć najwyżej 60 znaków."},
  };
  for (const auto& c : przypadki) EXPECT_EQ(odmowa([&] { p->sparuj(k, c.nazwa, "10.0.0.7"); }).second, c.tekst);
  // Sixty Polish letters are sixty characters, not bytes.
  const std::string polska = std::string(30, 'x') + "żółćżółćżółćżółćżółćżółćżółćżó";
  EXPECT_EQ(odmowa([&] { p->sparuj(k, polska, "10.0.0.7"); }).first, 200);
  EXPECT_EQ(p->urzadzenia().at(0).nazwa, polska);
}

// Devices are listed in pairing order. Removing the first by id stops its secret here and in a new
// instance, leaves the other working, and a second removal of the same id is a 422.
TEST_F(ParowanieTest, RemovedDeviceIsRefusedAndTheListFollows) {
  const std::string a = p->sparuj(kod(), "Recepcja", "10.0.0.7");
  const std::string b = p->sparuj(kod(), "Zaplecze", "10.0.0.8");
  auto lista = p->urzadzenia();
  ASSERT_EQ(lista.size(), 2u);
  EXPECT_EQ(lista[0].nazwa, "Recepcja");
  EXPECT_EQ(lista[1].nazwa, "Zaplecze");
  p->usun(lista[0].id);
  EXPECT_FALSE(p->rozpoznaj(a, "10.0.0.7"));
  EXPECT_TRUE(p->rozpoznaj(b, "10.0.0.8"));
  EXPECT_FALSE(nowe()->rozpoznaj(a, "10.0.0.7"));
  EXPECT_EQ(odmowa([&] { p->usun(lista[0].id); }).first, 422);
  // Turning network access off keeps the pairings for when it is on again.
  siec = false;
  // With `siec` false the list still holds the remaining device.
  EXPECT_EQ(p->urzadzenia().size(), 1u);
}

TEST_F(ParowanieTest, ListShowsTheAddressADeviceCameFromLast) {
  const std::string s = p->sparuj(kod(), "Recepcja", "10.0.0.7");
  const auto ostatnie = [] {
    return store::conn([](store::Connection& c) {
      return c.query("SELECT adres FROM sparowane_urzadzenia")[0]["adres"].get<std::string>();
    });
  };
  // Recognition from a new address overwrites the stored adres column.
  EXPECT_TRUE(p->rozpoznaj(s, "10.0.0.99"));
  EXPECT_EQ(ostatnie(), "10.0.0.99");
}

TEST(parowanie_adres, loopback_addresses) {
  // Any 127.x address, ::1 and the IPv4-mapped loopback count. A private address, a mapped private
  // address, the empty string, the name localhost and fe80::1 do not.
  for (const char* a : {"127.0.0.1", "127.0.0.2", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(parowanie::adres_petli(a)) << a;
  for (const char* a : {"10.0.0.1", "192.168.1.5", "::ffff:10.0.0.1", "", "localhost", "fe80::1"})
    EXPECT_FALSE(parowanie::adres_petli(a)) << a;
}

// The guard and the routes as an application meets them.
class ParowanieAppTest : public ParowanieTest {
 protected:
  web::App app;
  void SetUp() override {
    ParowanieTest::SetUp();
    kalvon_core::errors::zarejestruj_obsluge_bledow(app);
    // The pairing page and its script are the only routes the guard lets an unpaired remote device
    // load. The three routes below have fixed bodies that show which handler answered.
    parowanie::zarejestruj(app, p, "/parowanie.html", {"/parowanie.js"});
    app.add_route({"GET"}, "/api/pliki", [](const web::Request&, web::Response& res) { web::send_json(res, json::array()); });
    app.add_route({"GET"}, "/parowanie.html", [](const web::Request&, web::Response& res) { res.body = "strona"; });
    app.add_route({"GET"}, "/parowanie.js", [](const web::Request&, web::Response& res) { res.body = "skrypt"; });
  }
  // Runs a hand-built request through app.handle with no socket. remote_addr decides loopback or
  // remote, and a Cookie header is added only when given.
  web::Response zadanie(const std::string& metoda, const std::string& sciezka, const std::string& adres,
                        const std::string& ciastko = "", const std::string& tresc = "") {
    web::Request req;
    req.method = metoda;
    req.path = sciezka;
    req.remote_addr = adres;
    req.body = tresc;
    if (!ciastko.empty()) req.headers.emplace("Cookie", ciastko);
    return app.handle(req);
  }
};

TEST_F(ParowanieAppTest, UnpairedDevicesGetThePairingPageAndNothingElse) {
  EXPECT_EQ(zadanie("GET", "/api/pliki", "127.0.0.1").status, 200);
  const auto odmowa = zadanie("GET", "/api/pliki", "10.0.0.7");
  EXPECT_EQ(odmowa.status, 401);
  EXPECT_EQ(json::parse(odmowa.body)["detail"], std::string(parowanie::NIESPAROWANY));
  // "/" from an unpaired device gets the pairing page's body.
  EXPECT_EQ(zadanie("GET", "/", "10.0.0.7").body, "strona");
  EXPECT_EQ(zadanie("GET", "/parowanie.js", "10.0.0.7").body, "skrypt");
  // A well-formed but unknown device cookie is still refused. An empty address is not treated as
  // loopback.
  EXPECT_EQ(zadanie("GET", "/api/pliki", "10.0.0.7", "kalvon_urzadzenie=" + std::string(64, 'a')).status, 401);
  EXPECT_EQ(zadanie("GET", "/api/pliki", "").status, 401);

  const auto sparowanie = zadanie("POST", "/api/parowanie", "10.0.0.7", "",
                                  json{{"kod", kod()}, {"nazwa", "Recepcja"}}.dump());
  ASSERT_EQ(sparowanie.status, 200) << sparowanie.body;
  const std::string naglowek = sparowanie.headers.find("Set-Cookie")->second;
  // Keeps only name=value, dropping the cookie attributes after the first ';'.
  const std::string ciastko = naglowek.substr(0, naglowek.find(';'));
  // The device cookie is found among other cookies in the header.
  EXPECT_EQ(zadanie("GET", "/api/pliki", "10.0.0.7", "inne=1; " + ciastko + "; jeszcze=2").status, 200);
  // The pairings are managed on this computer only.
  for (const auto& [metoda, sciezka] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/parowanie/stan"}, {"POST", "/api/parowanie/kod"}, {"DELETE", "/api/parowanie/urzadzenia/1"}})
    EXPECT_EQ(zadanie(metoda, sciezka, "10.0.0.7", ciastko).status, 403) << sciezka;
  const auto stan = zadanie("GET", "/api/parowanie/stan", "127.0.0.1");
  ASSERT_EQ(stan.status, 200);
  EXPECT_EQ(json::parse(stan.body)["urzadzenia"].size(), 1u);
  // dostep_z_sieci reflects `siec`, which is true here.
  EXPECT_EQ(json::parse(stan.body)["dostep_z_sieci"], true);
  // This computer needs no pairing and is told so.
  EXPECT_EQ(zadanie("POST", "/api/parowanie", "127.0.0.1", "", json{{"kod", kod()}, {"nazwa", "Ja"}}.dump()).status,
            422);
}
