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

// A repair that restores an older database loses no upload: files sent
// after the restored backup stay on disk and come back to the list, and the
// damaged database is set aside as before.
TEST(app_e2e, uploads_made_after_the_restored_backup_survive_a_repair) {
  Home home;
  const int port = free_port();
  std::string kopia;
  {
    Program run(home, {{"ARKADON_PORT", std::to_string(port)}});
    ASSERT_TRUE(health_body(port)) << run.output();
    auto c = client(port);
    ASSERT_EQ(c->Post("/api/pliki?nazwa=pierwszy.pdf", "pierwszy", "application/octet-stream")->status, 200);
    auto zrobiona = c->Post("/api/kopie", "", "application/json");
    ASSERT_TRUE(zrobiona && zrobiona->status == 200);
    kopia = json::parse(zrobiona->body)["nazwa"];
    ASSERT_EQ(c->Post("/api/pliki?nazwa=drugi.pdf", "drugi", "application/octet-stream")->status, 200);
    EXPECT_EQ(run.stop(), 0) << run.output();
  }
  // A day-old backup makes the daily one due, whose outcome shows when the
  // housekeeping has had its first round; the upload came an hour ago.
  const auto baza = home.data_dir() / "arkadon.sqlite";
  const auto teraz = std::filesystem::file_time_type::clock::now();
  std::filesystem::last_write_time(home.data_dir() / "backups" / kopia, teraz - std::chrono::hours(25));
  std::filesystem::last_write_time(home.data_dir() / "uploads" / "drugi.pdf", teraz - std::chrono::hours(1));
  for (const char* bok : {"-wal", "-shm"}) std::filesystem::remove(baza.string() + bok);
  zapisz_plik(baza, std::string(8192, '\x42'));

  Program run(home, {{"ARKADON_PORT", std::to_string(port)}});
  ASSERT_TRUE(health_body(port)) << run.output();
  auto c = client(port);
  EXPECT_EQ(json::parse(c->Get("/api/naprawa-bazy")->body)["przywrocono"], kopia);
  const auto koniec = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (json::parse(c->Get("/api/kopie")->body)["automatyczna"] == "" && std::chrono::steady_clock::now() < koniec)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(json::parse(c->Get("/api/kopie")->body)["automatyczna"], "");

  ASSERT_TRUE(std::filesystem::exists(home.data_dir() / "uploads" / "drugi.pdf"));
  EXPECT_EQ(wczytaj_plik(home.data_dir() / "uploads" / "drugi.pdf"), "drugi");
  std::map<std::string, std::string> lista;
  for (const json& plik : json::parse(c->Get("/api/pliki")->body)) lista[plik["nazwa"]] = plik["id"];
  ASSERT_EQ(lista.size(), 2u) << c->Get("/api/pliki")->body;
  ASSERT_TRUE(lista.contains("drugi.pdf"));
  EXPECT_EQ(c->Get("/api/pliki/" + lista["drugi.pdf"])->body, "drugi");
  EXPECT_EQ(run.stop(), 0) << run.output();
}

// What a killed run left while it worked goes at the next start that serves,
// also when the kill came in the very second of the start: parts of uploads,
// backup temporaries, support packages half-built, downloads half-saved. A
// second start that finds the copy running touches none of the copy's files.
TEST(app_e2e, a_start_that_serves_clears_the_work_files_a_killed_run_left) {
  Home home;
  const std::vector<std::filesystem::path> pozostalosci = {
      home.data_dir() / "uploads" / ".odbierane" / "przyjmowane-0123456789abcdef.part",
      home.data_dir() / "backups" / ".kopia-0123456789abcdef.sqlite",
      home.support_dir() / "zgloszenia" / "0123456789abcdef" / "zgloszenie-arkadon-20260101-100000.zip",
      home.support_dir() / "pobierane" / ".arkadon-0123456789abcdef.zapis",
  };
  for (const auto& plik : pozostalosci) {
    std::filesystem::create_directories(plik.parent_path());
    zapisz_plik(plik, "x");
  }
  const auto cudzy = home.support_dir() / "pobierane" / "moje.pdf";
  zapisz_plik(cudzy, "x");

  const int port = free_port();
  Program run(home, {{"ARKADON_PORT", std::to_string(port)}});
  ASSERT_TRUE(health_body(port)) << run.output();
  ASSERT_TRUE(home.wait_opened(1));
  for (const auto& plik : pozostalosci) EXPECT_FALSE(std::filesystem::exists(plik)) << plik;
  EXPECT_TRUE(std::filesystem::exists(cudzy));
  EXPECT_TRUE(std::filesystem::is_empty(home.support_dir() / "zgloszenia"));

  // The running copy's download in progress.
  const auto pobierany = pozostalosci.back();
  zapisz_plik(pobierany, "x");
  Program druga(home, {{"ARKADON_PORT", std::to_string(port)}});
  EXPECT_EQ(druga.wait_exit(), 0) << druga.output();
  EXPECT_TRUE(std::filesystem::exists(pobierany));
  EXPECT_EQ(run.stop(), 0) << run.output();
}
