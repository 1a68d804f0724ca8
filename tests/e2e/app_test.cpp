// Arkadon's application as the interface meets it, through the real
// program: the repair report after a damaged database, the start page, and
// error answers whose signs lead to records in the launcher log.
#include <gtest/gtest.h>

#include "kalvon_core/web.hpp"
#include "support/e2e.hpp"
#include "support/naprawa_pliki.hpp"

using kalvon_core::json;
using namespace kalvon_test;
using namespace kalvon_test::naprawa;

namespace {

std::unique_ptr<httplib::Client> client(int port) {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
  c->set_read_timeout(10);
  return c;
}

}  // namespace

TEST(app_e2e, damaged_database_is_restored_and_reported_once) {
  Home home;
  const auto backups = home.data_dir() / "backups";
  std::filesystem::create_directories(backups);
  zdrowa_baza(home.path() / "kopia.sqlite", "z kopii");
  zrob_zip(backups / "kopia-2026.zip", {{"arkadon.sqlite", wczytaj_plik(home.path() / "kopia.sqlite")}});
  zapisz_plik(home.data_dir() / "arkadon.sqlite", std::string(8192, '\x42'));

  const int port = free_port();
  Program run(home, {{"ARKADON_PORT", std::to_string(port)}});
  ASSERT_TRUE(health_body(port)) << run.output();
  auto c = client(port);

  auto report = c->Get("/api/naprawa-bazy");
  ASSERT_TRUE(report);
  const json record = json::parse(report->body);
  EXPECT_EQ(record["przywrocono"], "kopia-2026.zip");
  const std::string aside = record["uszkodzona"];
  EXPECT_EQ(aside.rfind((home.data_dir() / "arkadon.sqlite.uszkodzona-").string(), 0), 0u) << aside;
  EXPECT_EQ(wczytaj_plik(aside), std::string(8192, '\x42'));
  EXPECT_EQ(znak_bazy(home.data_dir() / "arkadon.sqlite"), "z kopii");

  auto confirmed = c->Post("/api/naprawa-bazy/przeczytane", "", "application/json");
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->body, R"({"ok":true})");
  EXPECT_EQ(c->Get("/api/naprawa-bazy")->body, "{}");

  // The start page that shows the report is served at "/".
  auto page = c->Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("/start.js"), std::string::npos);
  EXPECT_NE(c->Get("/start.js")->body.find("/api/naprawa-bazy/przeczytane"), std::string::npos);
  EXPECT_EQ(run.stop(), 0) << run.output();
}

TEST(app_e2e, error_signs_lead_to_records_in_the_launcher_log) {
  Home home;
  const int port = free_port();
  Program run(home, {{"ARKADON_PORT", std::to_string(port)}});
  ASSERT_TRUE(health_body(port)) << run.output();
  auto c = client(port);

  auto missing = c->Get("/api/nie-ma-takiej");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  const json answer = json::parse(missing->body);
  const std::string sign = answer["error_id"];
  EXPECT_NE(answer["detail"].get<std::string>().find("Program nie zna tej funkcji"), std::string::npos);

  auto report = c->Post("/api/blad-okna", R"({"rodzaj":"TypeError","komunikat":"x is undefined"})",
                        "application/json");
  ASSERT_TRUE(report);
  const std::string report_sign = json::parse(report->body)["error_id"];

  const std::string log = read_text(home.log_file());
  EXPECT_NE(log.find("[" + sign + "] komunikat biblioteki zamiast naszego przy GET /api/nie-ma-takiej (HTTP 404)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[" + report_sign + "] błąd w oknie programu (TypeError): x is undefined"), std::string::npos)
      << log;
  EXPECT_EQ(run.stop(), 0) << run.output();
}
