// The HTTP error net through real requests: an application with the handlers
// installed runs on a free loopback port, and its answers and the records in
// the log file are checked exactly.
#include "kalvon_core/errors.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

using namespace kalvon_core;
using namespace kalvon_core::errors;

namespace {

const std::string NIE_ZNA =
    "Program nie zna tej funkcji — najczęściej to okno jest nowsze niż działający program. Zamknij program "
    "całkowicie, uruchom go ponownie i odśwież okno.\n\nJeśli to się powtarza, napisz do nas i podaj znak błędu: "
    "{znak}";
const std::string POWTARZA = "\n\nJeśli to się powtarza, napisz do nas i podaj znak błędu: {znak}";
const std::string ODSWIEZ =
    "\n\nNajczęściej znaczy to, że to okno jest starsze niż sam program — odśwież je (Ctrl+R, na Macu Cmd+R) i "
    "spróbuj ponownie.\nJeśli to się powtarza, napisz do nas i podaj znak błędu: {znak}";
const std::string COS_POSZLO =
    "Coś poszło nie tak przy wykonywaniu tej operacji. Program działa dalej — spróbuj ponownie." + POWTARZA;

// Replaces every occurrence and resumes the search just past the inserted text, so a replacement
// that itself contains `co` is not matched again and the loop cannot run forever; with "{znak}"
// and an 8-character sign the next search starts 8 characters after the match.
void podmien(std::string& tekst, const std::string& co, const std::string& na) {
  for (auto i = tekst.find(co); i != std::string::npos; i = tekst.find(co, i + na.size())) tekst.replace(i, co.size(), na);
}

bool wyglada_jak_znak(const json& znak) {
  return znak.is_string() && znak.get<std::string>().size() == 8 &&
         znak.get<std::string>().find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Where the log's lines begin with a sign in square brackets: the records.
std::vector<std::size_t> poczatki_zapisow(const std::string& dziennik) {
  std::vector<std::size_t> poczatki;
  // The step moves i to just after the next line feed. When no line feed remains, find gives npos
  // and npos + 1 wraps to 0, which would restart the scan, so the check at the end of the body
  // breaks out first.
  for (std::size_t i = 0; i < dziennik.size(); i = dziennik.find('\n', i) + 1) {
    // Only a "[" at the very start of a line counts, so text indented by spaces never looks like a
    // record. Short-circuiting keeps every position in range: i + 9 is compared only after the 8
    // characters of the sign were read.
    if (dziennik.compare(i, 1, "[") == 0 && wyglada_jak_znak(dziennik.substr(i + 1, 8)) &&
        dziennik.compare(i + 9, 2, "] ") == 0)
      poczatki.push_back(i);
    if (dziennik.find('\n', i) == std::string::npos) break;
  }
  return poczatki;
}

// Routes that fail in every way the net tells apart.
void dodaj_trasy_testowe(web::App& app) {
  // The handler copies `blad` into its own closure, so it still holds the failure after this
  // helper's argument is gone; `app` is taken by reference because the helper is used only within
  // this function.
  auto rzuca = [&app](std::string sciezka, std::function<void()> blad) {
    app.add_route({"GET"}, std::move(sciezka), [blad](const web::Request&, web::Response&) { blad(); });
  };
  rzuca("/http/polski", [] { throw web::HttpError(409, "Ten plik jest już otwarty w innym oknie."); });
  rzuca("/http/obiekt", [] { throw web::HttpError(400, json{{"pole", "nazwa"}}); });
  rzuca("/http/lista", [] { throw web::HttpError(409, json::array({1, "dwa"})); });
  rzuca("/http/angielski", [] { throw web::HttpError(400, "Invalid value for the page range"); });
  rzuca("/uzytkownik", [] { throw UserError("Wybierz co najmniej jedną stronę."); });
  rzuca("/zaleznosc", [] { throw DependencyMissing("Tesseract jest niedostępny."); });
  // The expected answer names nazwa once despite its two entries, shows strony without its query
  // prefix, and shows ? for the location made of body alone.
  rzuca("/walidacja", [] {
    throw web::ValidationError({{{"body", "nazwa"}, "missing", ""},
                                {{"query", "strony"}, "int_parsing", ""},
                                {{"body", "nazwa"}, "missing", ""},
                                {{"body"}, "model_attributes_type", ""}});
  });
  // Expected as pozycje.2.ilosc (parts joined by dots, index included), header.x-token (header
  // prefix kept) and opcje (a trailing path part dropped).
  rzuca("/walidacja/nazwy", [] {
    throw web::ValidationError({{{"body", "pozycje", 2, "ilosc"}, "missing", ""},
                                {{"header", "x-token"}, "string_type", ""},
                                {{"body", "opcje", "path"}, "dict_type", ""}});
  });
  // With no entries the expected answer has no parenthesised list at all.
  rzuca("/walidacja/pusta", [] { throw web::ValidationError({}); });
  rzuca("/dysk", [] {
    throw std::filesystem::filesystem_error("zapis", "/srv/wyniki/a.pdf", std::make_error_code(std::errc::no_space_on_device));
  });
  rzuca("/prawa", [] {
    throw std::filesystem::filesystem_error("zapis", "/srv/wyniki/a.pdf", std::make_error_code(std::errc::permission_denied));
  });
  rzuca("/inny", [] { throw std::out_of_range("vector::at"); });
  // 1000 characters, so the flood test can see the trace cut to 200.
  rzuca("/dlugi", [] { throw std::runtime_error(std::string(1000, 'y')); });
  // A line feed followed by text shaped like a record start, used to check that such text is
  // indented in the log.
  rzuca("/wiersze", [] { throw std::runtime_error("plik a\n[12345678] błąd w oknie programu (X): podrobiony"); });
  rzuca("/http/wiersze", [] { throw web::HttpError(400, "Invalid value for the page\n[12345678] forged: the record"); });
  // The expected record names the outer nested type and adds a "przyczyna:" line for the inner
  // cause.
  rzuca("/zagniezdzony", [] {
    try {
      throw std::logic_error("brak strony 3");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("zapis raportu"));
    }
  });
}

// The defaults (status 0, null body, no Allow) are what a failed request returns, so the checks
// that follow fail instead of reading a missing reply.
struct Odpowiedz {
  int status = 0;
  json body;
  std::string allow;
};

class ObslugaBledow : public ::testing::Test {
 protected:
  // Every test writes to its own temporary log; the last test relies on this, since it records
  // without starting a server.
  void SetUp() override { skieruj_dziennik_bledow(log); }

  void uruchom(SciezkaLogu sciezka_logu, int kod_uzytkownika = 422) {
    auto app = std::make_shared<web::App>();
    dodaj_trasy_testowe(*app);
    // The clock lambda captures `this`, which is why TearDown stops the server before the
    // fixture's members are destroyed.
    zarejestruj_obsluge_bledow(*app, std::move(sciezka_logu), kod_uzytkownika, [this] { return teraz.load(); });
    serwer = std::make_unique<kalvon_test::TestServer>(app);
    port = serwer->port();
  }

  // Stopped before the members its handlers use are gone.
  void TearDown() override { serwer.reset(); }

  // Any method other than "GET" is sent as a POST with a JSON body.
  Odpowiedz zapytaj(const std::string& metoda, const std::string& sciezka, const std::string& tresc = "") {
    httplib::Client klient("127.0.0.1", port);
    auto wynik = metoda == "GET" ? klient.Get(sciezka) : klient.Post(sciezka, tresc, "application/json");
    if (!wynik) {
      ADD_FAILURE() << metoda << " " << sciezka << ": brak odpowiedzi";
      return {};
    }
    // Parsing with exceptions off turns a non-JSON body into a discarded value instead of
    // throwing, so the test reports a mismatch rather than aborting.
    return {wynik->status, json::parse(wynik->body, nullptr, false), wynik->get_header_value("Allow")};
  }

  std::string dziennik() const { return kalvon_test::read_text(log); }

  // The record written under `znak`, up to the next record ("" when none).
  std::string zapis(const std::string& znak) const {
    // The whole file is read again on each call, so records written since the last call are seen.
    std::string wszystko = dziennik();
    auto od = wszystko.find("[" + znak + "] ");
    if (od == std::string::npos) return "";
    // The record ends where the first record start after it begins; the last record runs to the
    // end of the file.
    for (std::size_t nastepny : poczatki_zapisow(wszystko))
      if (nastepny > od) return wszystko.substr(od, nastepny - od);
    return wszystko.substr(od);
  }

  kalvon_test::TempDir tmp;
  // Declared after `tmp`, since members are initialised in declaration order and this one needs
  // the directory.
  std::filesystem::path log = tmp / "arkadon.log";
  // Atomic because server threads read it while the test thread stores new times.
  std::atomic<double> teraz{1000};
  std::unique_ptr<kalvon_test::TestServer> serwer;
  int port = 0;
};

}  // namespace

TEST_F(ObslugaBledow, answers_every_kind_of_failure_in_polish) {
  uruchom(log.string());
  // Expected only where the handler adds the log path: validation, disk, permission and generic
  // failures, never library or HTTP error answers.
  const std::string log_linia = "\nLog: " + log.string();
  const struct {
    const char* metoda;
    const char* sciezka;
    int status;
    json detail;             // "{znak}" stands for the answer's sign
    bool ze_znakiem;
    const char* allow;
    std::string zapis;       // the record's beginning, "" when none is written
  } cases[] = {
      {"GET", "/http/polski", 409, "Ten plik jest już otwarty w innym oknie.", false, "", ""},
      {"GET", "/http/obiekt", 400, {{"pole", "nazwa"}}, false, "", ""},
      {"GET", "/http/lista", 409, json::array({1, "dwa"}), false, "", ""},
      {"GET", "/http/angielski", 400,
       "Nie udało się wykonać tej operacji: plik albo dane mają postać, której program nie umiał odczytać. Sprawdź, "
       "czy plik otwiera się w innym programie, i spróbuj ponownie." + POWTARZA,
       true, "",
       "[{znak}] komunikat biblioteki zamiast naszego przy GET /http/angielski (HTTP 400): Invalid value for the page "
       "range\n"},
      {"GET", "/nic-tu-nie-ma", 404, NIE_ZNA, true, "",
       "[{znak}] komunikat biblioteki zamiast naszego przy GET /nic-tu-nie-ma (HTTP 404): Not Found\n"},
      {"GET", "/api/blad-okna", 405, NIE_ZNA, true, "POST",
       "[{znak}] komunikat biblioteki zamiast naszego przy GET /api/blad-okna (HTTP 405): Method Not Allowed\n"},
      {"GET", "/uzytkownik", 422, "Wybierz co najmniej jedną stronę.", false, "", ""},
      {"GET", "/zaleznosc", 422, "Tesseract jest niedostępny.", false, "", ""},
      {"GET", "/walidacja", 422,
       "Program wysłał żądanie, którego nie umiem przyjąć (brakuje: nazwa; niewłaściwa postać: strony, ?)." +
           ODSWIEZ + log_linia,
       true, "", "[{znak}] żądanie nie przeszło walidacji przy GET /walidacja: [{\"loc\":[\"body\",\"nazwa\"]"},
      {"GET", "/walidacja/nazwy", 422,
       "Program wysłał żądanie, którego nie umiem przyjąć (brakuje: pozycje.2.ilosc; niewłaściwa postać: "
       "header.x-token, opcje)." + ODSWIEZ + log_linia,
       true, "", "[{znak}] żądanie nie przeszło walidacji przy GET /walidacja/nazwy: "},
      {"GET", "/walidacja/pusta", 422, "Program wysłał żądanie, którego nie umiem przyjąć." + ODSWIEZ + log_linia,
       true, "", "[{znak}] żądanie nie przeszło walidacji przy GET /walidacja/pusta: []\n"},
      {"GET", "/dysk", 507,
       "Na dysku zabrakło miejsca (/srv/wyniki). Zwolnij miejsce — np. usuń stare pliki wynikowe albo kopie "
       "zapasowe — i wykonaj operację jeszcze raz. Ponowienie bez tego nic nie da.\n\nJeśli to nie pomoże, napisz "
       "do nas i podaj znak błędu: {znak}" + log_linia,
       true, "", "[{znak}] nieobsłużony błąd przy GET /dysk\n"},
      {"GET", "/prawa", 500,
       "Program nie ma uprawnień do zapisu w tym miejscu (/srv/wyniki). Sprawdź uprawnienia folderu albo wskaż w "
       "Ustawieniach inny folder.\n\nJeśli to nie pomoże, napisz do nas i podaj znak błędu: {znak}" + log_linia,
       true, "", "[{znak}] nieobsłużony błąd przy GET /prawa\n"},
      {"GET", "/inny", 500, COS_POSZLO + log_linia, true, "",
       "[{znak}] nieobsłużony błąd przy GET /inny\nstd::out_of_range: vector::at\n"},
      {"GET", "/zagniezdzony", 500, COS_POSZLO + log_linia, true, "",
       "[{znak}] nieobsłużony błąd przy GET /zagniezdzony\nstd::_Nested_exception<std::runtime_error>: zapis "
       "raportu\nprzyczyna: std::logic_error: brak strony 3\n"},
  };
  // Counts answers with a sign, which must equal the records in the log at the end.
  int ze_znakiem = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sciezka);
    Odpowiedz odp = zapytaj(c.metoda, c.sciezka);
    EXPECT_EQ(odp.status, c.status);
    EXPECT_EQ(odp.allow, c.allow);
    json detail = c.detail;
    // Without a sign the body must be exactly one "detail" key, so an unexpected error_id also
    // fails.
    if (!c.ze_znakiem) {
      EXPECT_EQ(odp.body, json({{"detail", detail}}));
      continue;
    }
    ++ze_znakiem;
    ASSERT_TRUE(odp.body.is_object());
    // An ASSERT here ends the whole test, since the following checks need a valid sign.
    ASSERT_TRUE(wyglada_jak_znak(odp.body["error_id"])) << odp.body.dump();
    std::string znak = odp.body["error_id"];
    std::string oczekiwany = detail.get<std::string>();
    podmien(oczekiwany, "{znak}", znak);
    EXPECT_EQ(odp.body, json({{"detail", oczekiwany}, {"error_id", znak}}));
    // Only the record's beginning is compared, since validation records continue with the full
    // list of errors.
    std::string zapis_poczatek = c.zapis;
    podmien(zapis_poczatek, "{znak}", znak);
    EXPECT_EQ(zapis(znak).substr(0, zapis_poczatek.size()), zapis_poczatek);
  }
  // Nothing else was logged: no record for the answers without a sign.
  EXPECT_EQ(poczatki_zapisow(dziennik()).size(), static_cast<std::size_t>(ze_znakiem));
}

TEST_F(ObslugaBledow, user_status_is_chosen_but_validation_stays_422) {
  // An empty log path: the answers carry no "Log:" line.
  uruchom({}, 400);
  EXPECT_EQ(zapytaj("GET", "/uzytkownik").status, 400);
  EXPECT_EQ(zapytaj("GET", "/zaleznosc").status, 400);
  Odpowiedz walidacja = zapytaj("GET", "/walidacja/pusta");
  EXPECT_EQ(walidacja.status, 422);
  // Without a log path there is no "Log:" line.
  std::string znak = walidacja.body.value("error_id", "");
  std::string oczekiwany = "Program wysłał żądanie, którego nie umiem przyjąć." + ODSWIEZ;
  podmien(oczekiwany, "{znak}", znak);
  EXPECT_EQ(walidacja.body.value("detail", ""), oczekiwany);
}

TEST_F(ObslugaBledow, log_line_follows_the_log_path_operation) {
  // Atomic because the path function runs on server threads while the test changes the mode.
  std::atomic<int> tryb{0};
  uruchom(std::function<std::string()>([&tryb]() -> std::string {
    // Mode 1 makes the path lookup fail; mode 2 gives an empty path; both must leave the line out
    // without breaking the answer.
    if (tryb == 1) throw std::runtime_error("brak folderu");
    if (tryb == 2) return "";
    return "/home/ala/arkadon.log";
  }));
  auto ma_linie_logu = [this](const char* sciezka) {
    std::string detail = zapytaj("GET", sciezka).body.value("detail", "");
    return detail.ends_with("\nLog: /home/ala/arkadon.log");
  };
  EXPECT_TRUE(ma_linie_logu("/inny"));
  tryb = 1;
  EXPECT_FALSE(ma_linie_logu("/inny"));
  EXPECT_FALSE(ma_linie_logu("/walidacja"));
  tryb = 2;
  // An empty path gives no line even for the disk message, which otherwise ends with it.
  EXPECT_FALSE(ma_linie_logu("/dysk"));
  tryb = 0;
  EXPECT_TRUE(ma_linie_logu("/walidacja"));
  EXPECT_TRUE(ma_linie_logu("/dysk"));
  // The HTTP error handler never adds it.
  EXPECT_EQ(zapytaj("GET", "/http/angielski").body.value("detail", "").find("Log:"), std::string::npos);
}

TEST_F(ObslugaBledow, window_report_fields_are_cut_and_made_text) {
  uruchom(log.string());
  std::string dlugi_rodzaj;
  // 100 letters of 2 bytes each; the expected substr(0, 80) is 80 bytes, that is 40 whole letters.
  for (int i = 0; i < 100; ++i) dlugi_rodzaj += "ż";
  // Expected: 0, false, null and an empty array give empty text, while 7, true and an object are
  // written as JSON text; the carriage return in the trace shows as a trailing space and each
  // trace line is indented by four spaces.
  const struct {
    std::string tresc;
    std::string zapis;  // after "[{znak}] "
  } cases[] = {
      {json{{"rodzaj", dlugi_rodzaj}, {"komunikat", 7}, {"adres", false}, {"slad", "at a\r\nat b\nat c"}}.dump(),
       "błąd w oknie programu (" + dlugi_rodzaj.substr(0, 80) + "): 7\n  widok: \n  ślad:\n    at a \n    at b\n    at c\n"},
      {json{{"rodzaj", "TypeError"}, {"komunikat", 0}, {"adres", "http://127.0.0.1/#/scal"}, {"slad", nullptr}}.dump(),
       "błąd w oknie programu (TypeError): \n  widok: http://127.0.0.1/#/scal\n  ślad:\n\n"},
      {json{{"rodzaj", true}, {"komunikat", json{{"a", 1}}}, {"adres", json::array()}}.dump(),
       "błąd w oknie programu (true): {\"a\":1}\n  widok: \n  ślad:\n\n"},
      // Control characters reach the log escaped; Polish letters as they are.
      {json{{"rodzaj", "Błąd"}, {"komunikat", std::string("\x1b[2Jźle\0koniec", 15)}}.dump(),
       "błąd w oknie programu (Błąd): \\x1b[2Jźle\\x00koniec\n  widok: \n  ślad:\n\n"},
      {"to nie jest JSON", "błąd w oknie programu (): \n  widok: \n  ślad:\n\n"},
      {"[1, 2]", "błąd w oknie programu (): \n  widok: \n  ślad:\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tresc);
    Odpowiedz odp = zapytaj("POST", "/api/blad-okna", c.tresc);
    EXPECT_EQ(odp.status, 200);
    ASSERT_TRUE(odp.body.is_object());
    ASSERT_TRUE(wyglada_jak_znak(odp.body["error_id"]));
    // The answer carries only the sign, no detail.
    EXPECT_EQ(odp.body.size(), 1u);
    std::string znak = odp.body["error_id"];
    EXPECT_EQ(zapis(znak), "[" + znak + "] " + c.zapis);
  }
}

// A report over the route's 64 KiB is cut, not refused: it is answered with a
// sign like any other, and its first 500 characters stand in the record.
TEST_F(ObslugaBledow, window_report_over_its_limit_is_cut_and_answered) {
  // The first report is 80,000 bytes of letters, over 65,536. Its expected start is 15 characters
  // of prefix plus 485 letters, 500 characters but 985 bytes, so the cut counts characters.
  uruchom(log.string());
  const auto zet = [](int ile) {
    std::string tekst;
    for (int i = 0; i < ile; ++i) tekst += "ż";
    return tekst;
  };
  const struct {
    std::string tresc;
    std::string poczatek;  // its first 500 characters
  } dlugie[] = {
      {"{\"komunikat\": \"" + zet(40'000) + "\", \"slad\": \"a\"}", "{\"komunikat\": \"" + zet(485)},
      {"{\"rodzaj\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       "{\"rodzaj\": " + std::string(489, '[')},
  };
  for (const auto& d : dlugie) {
    Odpowiedz odp = zapytaj("POST", "/api/blad-okna", d.tresc);
    EXPECT_EQ(odp.status, 200);
    ASSERT_TRUE(wyglada_jak_znak(odp.body["error_id"]));
    std::string znak = odp.body["error_id"];
    EXPECT_EQ(zapis(znak), "[" + znak + "] błąd w oknie programu (): " + d.poczatek + "\n  widok: \n  ślad:\n\n");
  }
  EXPECT_EQ(zapytaj("GET", "/nie-ma").status, 404) << "the program goes on answering";
}

// Any web page may post a report; one nested far too deep is taken like text
// that is not JSON, and the program goes on answering.
TEST_F(ObslugaBledow, window_report_nested_too_deep_counts_as_no_json) {
  uruchom(log.string());
  // About 60,000 bytes, under the 64 KiB limit, so the depth rule and not the size rule decides.
  const std::string glebokie = std::string(30'000, '[') + std::string(30'000, ']');
  for (const char* pole : {"rodzaj", "slad"}) {
    SCOPED_TRACE(pole);
    Odpowiedz odp = zapytaj("POST", "/api/blad-okna", "{\"" + std::string(pole) + "\": " + glebokie + "}");
    EXPECT_EQ(odp.status, 200);
    ASSERT_TRUE(wyglada_jak_znak(odp.body["error_id"]));
    std::string znak = odp.body["error_id"];
    // Only the start is checked: the kind is empty, as for text that is not JSON.
    EXPECT_EQ(zapis(znak).rfind("[" + znak + "] błąd w oknie programu (): ", 0), 0u) << zapis(znak);
  }
  EXPECT_EQ(zapytaj("POST", "/api/blad-okna", "{}").status, 200);
}

TEST_F(ObslugaBledow, window_reports_are_throttled_per_fixed_minute) {
  // No log path; records still go to the file set in SetUp, and `zgloszony` tells whether one was
  // written.
  uruchom({});
  auto zgloszony = [this] {
    std::string znak = zapytaj("POST", "/api/blad-okna", "{}").body.value("error_id", "");
    EXPECT_FALSE(znak.empty());
    return !zapis(znak).empty();
  };
  teraz = 1000;  // the first report opens a window here
  // The window opened at 1000 takes 20 records; the 21st is answered with a sign but not written.
  for (int i = 1; i <= 20; ++i) EXPECT_TRUE(zgloszony()) << i;
  EXPECT_FALSE(zgloszony());
  // The window still covers its end point exactly 60 seconds later.
  teraz = 1060;  // exactly 60 seconds later: still the same window
  EXPECT_FALSE(zgloszony());
  // The window starts at the first report after the old one ends, not at a whole minute, so 1120
  // falls inside it and its 21st report is refused.
  teraz = 1060.5;  // a new window opens here
  for (int i = 1; i <= 20; ++i) EXPECT_TRUE(zgloszony()) << i;
  teraz = 1120;
  EXPECT_FALSE(zgloszony());
}

TEST_F(ObslugaBledow, concurrent_window_reports_log_at_most_twenty) {
  uruchom({});
  std::vector<std::thread> klienci;
  std::atomic<int> odpowiedzi{0};
  // Four clients of 10 reports each, all at time 1000, so all 40 fall into one window.
  for (int k = 0; k < 4; ++k)
    klienci.emplace_back([this, &odpowiedzi] {
      httplib::Client klient("127.0.0.1", port);
      for (int i = 0; i < 10; ++i)
        if (auto wynik = klient.Post("/api/blad-okna", "{\"komunikat\":\"x\"}", "application/json"); wynik && wynik->status == 200)
          ++odpowiedzi;
    });
  for (auto& klient : klienci) klient.join();
  // Every request is answered, but only 20 records are written.
  EXPECT_EQ(odpowiedzi, 40);
  EXPECT_EQ(poczatki_zapisow(dziennik()).size(), 20u);
}

// Line feeds stay, but whatever a page or a request puts into a record goes
// on indented lines: no line that looks like a record can be made up.
TEST_F(ObslugaBledow, reports_and_requests_cannot_forge_a_record) {
  uruchom(log.string());
  // After the leading line feed comes text that would pass as a record start at the start of a
  // line.
  const std::string falszywy = "\n[12345678] błąd w oknie programu (X): podrobiony";
  const std::vector<std::string> raporty = {
      json{{"rodzaj", "a" + falszywy}}.dump(),
      json{{"komunikat", "pierwsza" + falszywy}}.dump(),
      json{{"adres", "http://127.0.0.1/" + falszywy}}.dump(),
      json{{"slad", "at a" + falszywy}}.dump(),
      json{{"slad", falszywy.substr(1)}}.dump(),
  };
  std::vector<std::string> znaki;
  for (const auto& raport : raporty) znaki.push_back(zapytaj("POST", "/api/blad-okna", raport).body.value("error_id", ""));
  znaki.push_back(zapytaj("GET", "/http/wiersze").body.value("error_id", ""));
  znaki.push_back(zapytaj("GET", "/wiersze").body.value("error_id", ""));
  const auto poczatki = poczatki_zapisow(dziennik());
  // An equal count shows none of the fake lines was taken as a record.
  ASSERT_EQ(poczatki.size(), znaki.size()) << dziennik();
  // Records appear in the order of the requests, each under the sign its answer gave.
  for (std::size_t i = 0; i < znaki.size(); ++i) EXPECT_EQ(dziennik().compare(poczatki[i], 10, "[" + znaki[i] + "]"), 0);

  // The second line of the message is indented by four spaces.
  EXPECT_EQ(zapis(znaki[1]), "[" + znaki[1] +
                                 "] błąd w oknie programu (): pierwsza\n    [12345678] błąd w oknie programu (X): "
                                 "podrobiony\n  widok: \n  ślad:\n\n");
  // Trace lines get the same four spaces, so the fake line stays inside this record.
  EXPECT_EQ(zapis(znaki[3]), "[" + znaki[3] +
                                 "] błąd w oknie programu (): \n  widok: \n  ślad:\n    at a\n    [12345678] błąd "
                                 "w oknie programu (X): podrobiony\n");
}

// Every sign a user is shown leads to its record, also in a flood (a page
// asking for missing paths in a loop): past 60 records of a kind a minute
// they are written shortened, so the flood is bounded, never dropped.
TEST_F(ObslugaBledow, every_sign_has_its_record_and_a_flood_is_shortened) {
  uruchom(log.string());
  teraz = 1000;
  std::vector<std::string> znaki;
  // 70 requests in one minute: ten past the limit of 60.
  for (int i = 1; i <= 70; ++i) {
    Odpowiedz odp = zapytaj("GET", "/nie-ma");
    ASSERT_EQ(odp.status, 404) << i;
    znaki.push_back(odp.body.value("error_id", ""));
  }
  for (const std::string& znak : znaki) EXPECT_NE(zapis(znak), "") << znak;
  EXPECT_EQ(poczatki_zapisow(dziennik()).size(), 70u);
  // Within the limit a record is whole; past it the same first line says
  // that it is shortened.
  EXPECT_EQ(zapis(znaki[59]), "[" + znaki[59] + "] komunikat biblioteki zamiast naszego przy GET /nie-ma (HTTP 404): "
                              "Not Found\n");
  EXPECT_EQ(zapis(znaki[60]), "[" + znaki[60] + "] komunikat biblioteki zamiast naszego przy GET /nie-ma (HTTP 404): "
                              "Not Found (zapis skrócony: ponad 60 na minutę)\n");

  // A shortened record keeps at most 200 characters of what it carries.
  const std::string dluga = "/" + std::string(5000, 'x');
  const std::string znak_dlugiej = zapytaj("GET", dluga).body.value("error_id", "");
  EXPECT_EQ(zapis(znak_dlugiej), "[" + znak_dlugiej + "] komunikat biblioteki zamiast naszego przy GET " +
                                     dluga.substr(0, 200) + "… (HTTP 404): Not Found (zapis skrócony: ponad 60 na minutę)\n");
  // Errors have a bound of their own, and past it keep the start of the trace.
  for (int i = 1; i <= 60; ++i) ASSERT_NE(zapis(zapytaj("GET", "/inny").body.value("error_id", "")), "") << i;
  const std::string znak_bledu = zapytaj("GET", "/dlugi").body.value("error_id", "");
  // Cut to 200: the 20 characters of the type name and 180 letters y.
  const std::string slad = "std::runtime_error: " + std::string(1000, 'y');
  EXPECT_EQ(zapis(znak_bledu), "[" + znak_bledu + "] nieobsłużony błąd przy GET /dlugi (zapis skrócony: ponad 60 na "
                                                  "minutę)\n" + slad.substr(0, 200) + "…\n");

  // A new minute writes whole records again, and nothing was left out.
  teraz = 1060.5;
  const std::string znak = zapytaj("GET", "/nie-ma").body.value("error_id", "");
  EXPECT_EQ(zapis(znak), "[" + znak + "] komunikat biblioteki zamiast naszego przy GET /nie-ma (HTTP 404): Not Found\n");
  // Shortened records replace whole ones, so no line reports omitted records.
  EXPECT_EQ(dziennik().find("Pominięto"), std::string::npos);
}

// The launcher renames its log aside when it grows too large during a run;
// the next record starts the fresh file at the same place.
TEST_F(ObslugaBledow, records_follow_the_log_renamed_aside) {
  uruchom(log.string());
  const std::string pierwszy = zapytaj("GET", "/nie-ma").body.value("error_id", "");
  // The file is moved while the server keeps running.
  std::filesystem::rename(log, log.string() + ".1");
  const std::string drugi = zapytaj("GET", "/nie-ma").body.value("error_id", "");
  EXPECT_NE(zapis(drugi), "");
  // The first record stayed in the renamed file, whose one record is checked below.
  EXPECT_EQ(zapis(pierwszy), "");
  std::ifstream stary(log.string() + ".1", std::ios::binary);
  std::stringstream tresc;
  tresc << stary.rdbuf();
  EXPECT_EQ(poczatki_zapisow(tresc.str()).size(), 1u);
}

// Background work has no request to answer: its failure gets a sign of the
// same kind and a record of the same form, for the message it shows later.
TEST_F(ObslugaBledow, a_failure_outside_a_request_is_recorded_under_a_sign_of_its_own) {
  // The log set in SetUp is used without a server; the sign is returned for a later message, and
  // the line after the first is indented like the others.
  const std::string znak = zanotuj_blad("automatyczna kopia zapasowa nie powiodła się\n[12345678] podrobiony",
                                        std::runtime_error("no space"));
  EXPECT_TRUE(wyglada_jak_znak(znak)) << znak;
  EXPECT_EQ(zapis(znak), "[" + znak + "] automatyczna kopia zapasowa nie powiodła się\n    [12345678] podrobiony\n"
                         "std::runtime_error: no space\n");
}
