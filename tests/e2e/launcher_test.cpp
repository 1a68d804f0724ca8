// The launcher as a user meets it: the real program started in a home
// folder of its own, with the browser replaced by a recording opener.
#include <gtest/gtest.h>

#include "kalvon_core/product.hpp"
#include "kalvon_core/web.hpp"
#include "support/e2e.hpp"
#include "support/naprawa_pliki.hpp"
#include "support/test_server.hpp"

namespace web = kalvon_core::web;
using namespace kalvon_test;
using namespace std::chrono_literals;

namespace {

const char* const kStartFailure =
    "Nie udało się uruchomić programu Arkadon.\n\nUruchom komputer ponownie i spróbuj jeszcze raz. "
    "Jeśli to się powtarza, napisz do nas i dołącz plik dziennika:\n";

std::string port_text(int port) { return std::to_string(port); }

}  // namespace

TEST(launcher_e2e, first_start_serves_and_second_start_uses_it) {
  Home home;
  const int port = free_port();
  Program first(home, {{"ARKADON_PORT", port_text(port)}});
  auto health = health_body(port);
  ASSERT_TRUE(health) << first.output();
  const auto answer = web::json::parse(*health);
  EXPECT_EQ(answer["version"], "2.10.0");
  EXPECT_EQ(answer["product"], "arkadon");
  EXPECT_EQ(answer["konto"], home.konto());
  ASSERT_TRUE(home.wait_opened(1));
  EXPECT_EQ(home.opened()[0], "http://127.0.0.1:" + port_text(port));
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir()));

  Program second(home, {{"ARKADON_PORT", port_text(port)}});
  EXPECT_EQ(second.wait_exit(), 0) << second.output();
  ASSERT_TRUE(home.wait_opened(2));
  EXPECT_EQ(home.opened()[1], "http://127.0.0.1:" + port_text(port));
  EXPECT_EQ(second.output().find("Uwaga"), std::string::npos);

  // The first copy still serves, and Ctrl+C ends it with status 0.
  EXPECT_TRUE(first.wait_output("Arkadon działa: http://127.0.0.1:" + port_text(port))) << first.output();
  EXPECT_EQ(first.stop(), 0) << first.output();
  EXPECT_FALSE(health_body(port, 0ms));
}

TEST(launcher_e2e, copy_of_another_version_gets_a_warning_and_no_own_server) {
  Home home;
  TestServer other(health_app(web::json{{"version", "2.9.0"}, {"product", "arkadon"},
                               {"konto", home.konto()}}));
  Program run(home, {{"ARKADON_PORT", port_text(other.port())}});
  EXPECT_EQ(run.wait_exit(), 0) << run.output();
  EXPECT_NE(run.output().find("Uwaga: działa Arkadon 2.9.0, ta wersja to 2.10.0"), std::string::npos)
      << run.output();
  ASSERT_TRUE(home.wait_opened(1));
  EXPECT_EQ(home.opened()[0], "http://127.0.0.1:" + port_text(other.port()));
}

TEST(launcher_e2e, another_accounts_server_on_a_port_set_by_hand_fails_the_start) {
  Home home;
  TestServer other(health_app(web::json{{"version", "2.10.0"}, {"product", "arkadon"}, {"konto", "000000000000"}}));
  Program run(home, {{"ARKADON_PORT", port_text(other.port())}});
  EXPECT_EQ(run.wait_exit(90s), 1) << run.output();
  EXPECT_NE(run.output().find(kStartFailure + home.log_file().string()), std::string::npos) << run.output();
  EXPECT_NE(read_text(home.log_file()).find("Start serwera nie powiódł się (port " + port_text(other.port()) + "): "),
            std::string::npos);
  EXPECT_TRUE(home.opens_nothing());
}

TEST(launcher_e2e, data_folder_that_cannot_be_created_fails_the_start) {
  Home home;
  std::ofstream(home.path() / "plik") << "x";
  Program run(home, {{"ARKADON_PORT", port_text(free_port())}, {"ARKADON_DATA", (home.path() / "plik" / "dane").string()}});
  EXPECT_EQ(run.wait_exit(), 1) << run.output();
  EXPECT_NE(run.output().find(kStartFailure), std::string::npos) << run.output();
}

// A database whose saved settings switch network access on or off.
static void baza_z_ustawieniami(const std::filesystem::path& plik, bool lan) {
  naprawa::Baza baza(plik);
  baza.wykonaj("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  baza.wykonaj(std::string("INSERT INTO settings VALUES ('settings', '{\"lan_full_access\": ") +
               (lan ? "true" : "false") + "}')");
}

TEST(launcher_e2e, lan_flag_listens_on_all_interfaces_and_shows_loopback) {
  Home home;
  std::filesystem::create_directories(home.data_dir());
  baza_z_ustawieniami(home.data_dir() / "arkadon.sqlite", true);
  std::ofstream(home.data_dir() / "lan_enabled") << "1";
  const int port = free_port();
  Program run(home, {{"ARKADON_PORT", port_text(port)}});
  ASSERT_TRUE(health_body(port)) << run.output();
  // 127.0.0.2 reaches a server only when it listens on all interfaces.
  EXPECT_TRUE(health_body(port, 5s, "127.0.0.2"));
  ASSERT_TRUE(home.wait_opened(1));
  EXPECT_EQ(home.opened()[0], "http://127.0.0.1:" + port_text(port));
  EXPECT_EQ(run.stop(), 0) << run.output();
}

// The flag decides where a start listens, also when the saved settings
// disagree with it (a repair restored a backup with other settings, or the
// data folder was copied without the flag); that start brings the flag in
// line, so the settings decide from the next start on.
TEST(launcher_e2e, the_flag_decides_this_start_and_the_settings_the_next) {
  const struct {
    const char* opis;
    bool lan;
    bool po_naprawie;
  } przypadki[] = {
      {"access off in the settings, a flag left over", false, false},
      {"access on in the settings, no flag", true, false},
      {"a backup without access restored over a database with it", false, true},
  };
  for (const auto& przypadek : przypadki) {
    SCOPED_TRACE(przypadek.opis);
    Home home;
    std::filesystem::create_directories(home.data_dir() / "backups");
    const auto baza = home.data_dir() / "arkadon.sqlite";
    if (przypadek.po_naprawie) {
      baza_z_ustawieniami(home.path() / "kopia.sqlite", przypadek.lan);
      naprawa::zrob_zip(home.data_dir() / "backups" / "arkadon-20260101-120000.zip",
                        {{"arkadon.sqlite", naprawa::wczytaj_plik(home.path() / "kopia.sqlite")}});
      naprawa::zapisz_plik(baza, std::string(8192, '\x42'));
    } else {
      baza_z_ustawieniami(baza, przypadek.lan);
    }
    if (!przypadek.lan) std::ofstream(home.data_dir() / "lan_enabled") << "1";

    std::size_t starty = 0;
    for (const bool flaga : {!przypadek.lan, przypadek.lan}) {
      const int port = free_port();
      Program run(home, {{"ARKADON_PORT", port_text(port)}});
      ASSERT_TRUE(health_body(port)) << run.output();
      // 127.0.0.2 reaches a server only when it listens on all interfaces.
      EXPECT_EQ(health_body(port, flaga ? 5s : 300ms, "127.0.0.2").has_value(), flaga);
      EXPECT_EQ(std::filesystem::exists(home.data_dir() / "lan_enabled"), przypadek.lan);
      ASSERT_TRUE(home.wait_opened(++starty));
      run.interrupt();
      EXPECT_EQ(run.wait_exit(), 0);
    }
  }
}

TEST(launcher_e2e, without_lan_flag_only_loopback_is_served) {
  Home home;
  const int port = free_port();
  Program run(home, {{"ARKADON_PORT", port_text(port)}});
  ASSERT_TRUE(health_body(port)) << run.output();
  EXPECT_FALSE(health_body(port, 300ms, "127.0.0.2"));
  EXPECT_EQ(run.stop(), 0) << run.output();
}

TEST(launcher_e2e, closed_standard_output_sends_the_start_message_and_requests_to_the_log) {
  Home home;
  const int port = free_port();
  Program run(home, {{"ARKADON_PORT", port_text(port)}}, KALVON_DESKTOP_BIN, Stdout::Closed);
  ASSERT_TRUE(health_body(port)) << read_text(home.log_file());
  const std::string started = "Arkadon działa: http://127.0.0.1:" + port_text(port);
  const std::string request = "\"GET /api/health HTTP/1.1\" 200";
  const auto end = std::chrono::steady_clock::now() + 10s;
  std::string log;
  do {
    std::this_thread::sleep_for(50ms);
    log = read_text(home.log_file());
  } while ((log.find(started) == std::string::npos || log.find(request) == std::string::npos) &&
           std::chrono::steady_clock::now() < end);
  EXPECT_NE(log.find(started), std::string::npos) << log;
  EXPECT_NE(log.find(request), std::string::npos) << log;
  run.interrupt();
  EXPECT_EQ(run.wait_exit(), 0) << log;
}

// A port number outside 1…65535 names no port: the start fails as on a port
// that cannot be used, and no address is opened, even when the number cut
// to 16 bits would reach a copy of this tool.
TEST(launcher_e2e, port_outside_the_tcp_range_fails_the_start) {
  Home home;
  TestServer copy(health_app(web::json{{"version", "2.10.0"}, {"product", "arkadon"}, {"konto", home.konto()}}));
  const std::string cases[] = {port_text(copy.port() + 65536), port_text(free_port() + 65536), "0"};
  for (const auto& port : cases) {
    SCOPED_TRACE(port);
    Program run(home, {{"ARKADON_PORT", port}});
    EXPECT_EQ(run.wait_exit(), 1) << run.output();
    EXPECT_NE(run.output().find(kStartFailure + home.log_file().string()), std::string::npos) << run.output();
    EXPECT_NE(read_text(home.log_file()).find("Start serwera nie powiódł się (port " + port + "): "),
              std::string::npos);
    EXPECT_TRUE(home.opens_nothing());
  }
}

// A run from the source tree, from a terminal or with its streams in the
// log, keeps its whole log for the developer: only the packaged build
// bounds it during a run (tested through ogranicz_dziennik_w_trakcie).
TEST(launcher_e2e, run_from_the_source_tree_rotates_nothing_during_the_run) {
  for (const Stdout tryb : {Stdout::Captured, Stdout::Closed}) {
    SCOPED_TRACE(tryb == Stdout::Closed ? "closed" : "terminal");
    Home home;
    const int port = free_port();
    Program run(home, {{"ARKADON_PORT", port_text(port)}}, KALVON_DESKTOP_BIN, tryb);
    ASSERT_TRUE(health_body(port)) << read_text(home.log_file());
    std::ofstream(home.log_file(), std::ios::app | std::ios::binary) << std::string(5242881, 'x') << '\n';
    // The bound, where there is one, looks every second.
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(health_body(port));
    EXPECT_FALSE(std::filesystem::exists(home.log_file().string() + ".1"));
    EXPECT_NE(read_text(home.log_file()).find(std::string(1000, 'x')), std::string::npos);
    run.interrupt();
    EXPECT_EQ(run.wait_exit(), 0);
  }
}

// Ctrl+C (or a polite kill at logout) the moment the browser opens ends the
// program as cleanly as a later one: here the opener itself sends it as soon
// as it is started.
TEST(launcher_e2e, stop_as_soon_as_the_browser_opens_ends_cleanly) {
  for (const char* signal : {"INT", "TERM"}) {
    SCOPED_TRACE(signal);
    Home home;
    const auto pid_file = home.path() / "pid";
    std::ofstream(home.path() / "bin" / "xdg-open")
        << "#!/bin/sh\nwhile [ ! -s '" << pid_file.string() << "' ]; do sleep 0.01; done\nkill -" << signal
        << " \"$(cat '" << pid_file.string() << "')\"\nprintf '%s\\n' \"$1\" >> '" << (home.path() / "opened").string()
        << "'\n";
    const int port = free_port();
    Program run(home, {{"ARKADON_PORT", port_text(port)}});
    std::ofstream(home.path() / "pid.new") << run.pid();
    std::filesystem::rename(home.path() / "pid.new", pid_file);
    EXPECT_EQ(run.wait_exit(), 0) << run.output();
    ASSERT_TRUE(home.wait_opened(1));
    EXPECT_FALSE(health_body(port, 0ms));
  }
}

// A browser that outlives the program holds nothing of it: not the
// listening socket (the next start would find its port taken), not a
// connection, not the log; its standard streams are /dev/null. Here the
// opener leaves a sleeper behind, as a browser started by it would stay.
TEST(launcher_e2e, browser_that_outlives_the_program_holds_none_of_its_descriptors) {
  Home home;
  const auto pid_file = home.path() / "sleeper";
  std::ofstream(home.path() / "bin" / "xdg-open")
      << "#!/bin/sh\nsleep 60 &\necho $! > '" << pid_file.string() << ".new'\nmv '" << pid_file.string() << ".new' '"
      << pid_file.string() << "'\nprintf '%s\\n' \"$1\" >> '" << (home.path() / "opened").string() << "'\n";
  const int port = free_port();
  Program run(home, {{"ARKADON_PORT", port_text(port)}});
  ASSERT_TRUE(home.wait_opened(1)) << run.output();
  const pid_t sleeper = std::stoi(read_text(pid_file));
  struct Sprzatanie {
    pid_t pid;
    ~Sprzatanie() { kill(pid, SIGKILL); }
  } sprzatanie{sleeper};

  std::map<int, std::string> held;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(sleeper) + "/fd")) {
    std::error_code ec;
    held[std::stoi(entry.path().filename().string())] = std::filesystem::read_symlink(entry.path(), ec).string();
  }
  for (int standard : {0, 1, 2}) EXPECT_EQ(held[standard], "/dev/null") << standard;
  const auto opener = (home.path() / "bin" / "xdg-open").string();
  for (const auto& [fd, target] : held) {
    if (fd <= 2) continue;
    EXPECT_EQ(target.find("socket:"), std::string::npos) << fd << " " << target;
    EXPECT_TRUE(target.rfind(home.path().string(), 0) != 0 || target == opener) << fd << " " << target;
  }

  EXPECT_EQ(run.stop(), 0) << run.output();
  EXPECT_TRUE(kalvon_core::platform::can_bind("127.0.0.1", port));
}
