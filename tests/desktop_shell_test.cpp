// The launcher's pieces: log rotation, the environment it prepares, the
// dialogs of every system (through a recording platform), the health answer
// rule and probe, the window route and the background server.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include "kalvon_core/desktop_shell.hpp"
#include "kalvon_core/hosted_app.hpp"
#include "kalvon_core/product.hpp"
#include "launcher/desktop_dialogs.hpp"
#include "launcher/desktop_port.hpp"
#include "launcher/desktop_server.hpp"
#include "launcher/desktop_state.hpp"
#include "launcher/desktop_window.hpp"
#include "platform/platform.hpp"
#include "support/e2e.hpp"
#include "support/launcher_home.hpp"
#include "support/shape.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace shell = kalvon_core::desktop_shell;
namespace product = kalvon_core::product;
namespace web = kalvon_core::web;
namespace fs = std::filesystem;
using kalvon_core::System;
using kalvon_test::env;
using kalvon_test::has_shape;
using kalvon_test::read_text;
using kalvon_test::ScopedEnv;
using kalvon_test::TempDir;
using namespace std::chrono_literals;

namespace {

// Records what the launcher asks of the system and answers from a script.
struct RecordingPlatform : kalvon_core::platform::Platform {
  // Each URL the launcher asked the browser to open, in call order; tests compare entries with
  // shell::url() and clear the list between phases.
  std::vector<std::string> opened;
  // Every argv given to run, in order; for a macOS dialog the third element is the script text
  // after "osascript" and "-e", which tests compare with skrypt_okna_bledu or
  // skrypt_okna_przegladarki.
  std::vector<std::vector<std::string>> runs;
  std::vector<std::vector<std::string>> started;
  std::vector<std::string> shell_opened;
  // Each message_box call as text, caption and flags, so a test can check the exact flags value
  // passed for each dialog.
  std::vector<std::tuple<std::string, std::string, unsigned>> boxes;
  // Scripted outputs that run hands out front first; once the queue is empty, run returns nullopt.
  std::deque<std::optional<std::string>> run_answers;
  // Scripted return values for message_box, used front first; an empty queue answers 0.
  std::deque<int> box_answers;
  // The signal must be raised while the launcher has its own handler installed, since with the
  // default handler SIGINT or SIGTERM would end the test process.
  int signal_on_open = 0;  // sent to this process the moment the browser opens

  // Installing itself as the process-wide platform here means every launcher call made while this
  // object lives is recorded; the destructor puts nullptr back, so two instances must never
  // overlap.
  RecordingPlatform() { kalvon_core::platform::replace(this); }
  ~RecordingPlatform() override { kalvon_core::platform::replace(nullptr); }

  bool open_in_browser(const std::string& url) override {
    opened.push_back(url);
    // std::raise delivers the signal synchronously, inside the launcher's call to open the
    // browser, so the stop arrives in the same instant browser mode begins.
    if (signal_on_open) std::raise(signal_on_open);
    return true;
  }
  std::optional<std::string> run(const std::vector<std::string>& argv) override {
    runs.push_back(argv);
    if (run_answers.empty()) return std::nullopt;
    auto answer = run_answers.front();
    run_answers.pop_front();
    return answer;
  }
  bool start(const std::vector<std::string>& argv) override {
    started.push_back(argv);
    return true;
  }
  bool shell_open(const std::string& target) override {
    shell_opened.push_back(target);
    return true;
  }
  int message_box(const std::string& text, const std::string& caption, unsigned flags) override {
    boxes.emplace_back(text, caption, flags);
    if (box_answers.empty()) return 0;
    int answer = box_answers.front();
    box_answers.pop_front();
    return answer;
  }
};

using kalvon_test::LauncherHome;

// The threads of this process.
std::size_t threads() {
  // Counts the entries of /proc/self/task, one per thread of this process on Linux; the stop test
  // compares this count before the server starts and after the held request ends.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// A test application under its own module name, answering health like the
// real one (with `konto` of this process's user and home).
std::string register_test_app(web::Handler extra = nullptr) {
  // The static counter gives every registration a new module name (test.app0, test.app1, ...), so
  // no two tests in one process register the same name.
  static int counter = 0;
  const std::string module = "test.app" + std::to_string(counter++);
  // The registered lambda captures extra by value and builds a fresh App only when it is called,
  // so each server started under this module gets its own routes.
  kalvon_core::hosted_app::zarejestruj(module, [extra] {
    auto app = std::make_shared<web::App>();
    app->add_route({"GET"}, "/api/health", [](const web::Request&, web::Response& res) {
      // The body names the product and carries znak_konta() computed when the request is answered,
      // so the answer matches the home set up by the test's LauncherHome.
      web::send_json(res, {{"version", "1.0"}, {"product", "arkadon"}, {"konto", product::znak_konta()}});
    });
    // The /wolno route exists only when a handler is passed; the stop test uses it to keep a
    // request in flight.
    if (extra) app->add_route({"GET"}, "/wolno", extra);
    return app;
  });
  return module;
}

}  // namespace

TEST(desktop_shell_test, log_rotates_only_above_the_limit_replacing_the_old_copy) {
  TempDir dir;
  const std::string log = (dir / "Arkadon.log").string();
  // With no log file there is nothing to rotate, and the call reports false.
  EXPECT_FALSE(shell::obroc_dziennik(log));  // no file yet
  std::ofstream(log + ".1") << "stara kopia";
  std::ofstream(log).close();
  // At exactly 5242880 bytes the log stays in place, so the limit is crossed only by a larger
  // file.
  fs::resize_file(log, 5242880);
  EXPECT_FALSE(shell::obroc_dziennik(log));
  EXPECT_TRUE(fs::exists(log));
  // One byte more: the log moves to .1, replacing the "stara kopia" text, and no new empty log is
  // created in its place.
  fs::resize_file(log, 5242881);
  EXPECT_TRUE(shell::obroc_dziennik(log));
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(fs::file_size(log + ".1"), 5242881u);
}

// During a run of the packaged build the log is bounded, but no record of
// the run goes without a line that says so.
TEST(desktop_shell_test, log_bounded_during_a_run_tells_what_went_where) {
  TempDir dir;
  const std::string log = (dir / "Arkadon.log").string();
  // The log is filled to exactly maks, so the first call below returns false and leaves poprzedni
  // empty.
  const std::uintmax_t maks = 1024 * 1024;
  std::ofstream(log + ".1") << "poprzednia praca\n";
  std::string poprzedni;
  std::ofstream(log) << std::string(maks, 'a');
  EXPECT_FALSE(shell::ogranicz_dziennik_w_trakcie(log, poprzedni, maks));
  EXPECT_EQ(poprzedni, "");

  // The first rotation replaces only the copy of an earlier run.
  std::ofstream(log, std::ios::app) << "\n";
  // With maks + 1 bytes the whole log becomes .1, the fresh log holds one notice naming that file,
  // and poprzedni is filled in for the next call.
  ASSERT_TRUE(shell::ogranicz_dziennik_w_trakcie(log, poprzedni, maks));
  EXPECT_EQ(fs::file_size(log + ".1"), maks + 1);
  EXPECT_EQ(read_text(log), "Dziennik przekroczył 1 MiB w czasie pracy programu: wcześniejsze zapisy są w pliku " +
                                log + ".1.\n");
  // The caller keeps poprzedni across calls; the second notice quotes the value stored here.
  EXPECT_TRUE(has_shape(poprzedni, "9999-99-99 99:99:99")) << poprzedni;

  // The next one replaces records of this run: the fresh log says so.
  const std::string pierwszy = poprzedni;
  std::ofstream(log, std::ios::app) << std::string(maks, 'b');
  // The second rotation overwrites .1, whose content now starts with the first notice, so the
  // records rotated the first time are gone and the new notice says so.
  ASSERT_TRUE(shell::ogranicz_dziennik_w_trakcie(log, poprzedni, maks));
  EXPECT_EQ(read_text(log + ".1").substr(0, 10), "Dziennik p");
  EXPECT_EQ(read_text(log), "Dziennik znów przekroczył 1 MiB w czasie pracy programu: zapisy od " + pierwszy +
                                " są w pliku " + log +
                                ".1, a wcześniejsze zapisy tej pracy programu usunięto, żeby dziennik nie zajął "
                                "dysku.\n");
}

TEST(desktop_shell_test, log_lines_are_appended_one_per_line_without_trailing_space) {
  LauncherHome home;
  // Trailing spaces and the newline are stripped before writing, and every entry gets exactly one
  // newline, including one passed without it.
  shell::_log("pierwsza  \n");
  shell::_log("druga");
  EXPECT_EQ(home.log(), "pierwsza\ndruga\n");
}

// The cases show that an empty ARKADON_DATA counts as unset, and that ARKADON_HOST set by hand
// wins over the lan_enabled flag.
TEST(desktop_shell_test, setup_env_settles_data_folder_host_and_environment) {
  struct Case {
    const char* name;
    const char* data_env;   // nullptr: unset
    const char* host_env;
    bool lan_flag;
    std::string want_host;
  } cases[] = {
      {"defaults", nullptr, nullptr, false, "127.0.0.1"},
      {"empty data variable", "", nullptr, false, "127.0.0.1"},
      {"lan flag", nullptr, nullptr, true, "0.0.0.0"},
      {"host by hand wins over the flag", nullptr, "127.0.0.1", true, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherHome home;
    ScopedEnv data("ARKADON_DATA", c.data_env);
    ScopedEnv host("ARKADON_HOST", c.host_env);
    const fs::path want_data = home.support() / "data";
    if (c.lan_flag) {
      fs::create_directories(want_data);
      std::ofstream(want_data / "lan_enabled") << "1";
    }
    // HOST is seeded from the product's environment as the launcher would have it, and PORT is
    // fixed at 9123 to check that it comes back as ARKADON_PORT.
    shell::stan().HOST = product::ARKADON.env("HOST");
    shell::stan().PORT = 9123;
    shell::setup_env();
    EXPECT_EQ(env("KALVON_LAUNCHER"), "1");
    EXPECT_EQ(env("ARKADON_DATA"), want_data.string());
    EXPECT_TRUE(fs::is_directory(want_data));
    EXPECT_EQ(shell::stan().HOST, c.want_host);
    EXPECT_EQ(env("ARKADON_HOST"), c.want_host);
    EXPECT_EQ(env("ARKADON_PORT"), "9123");
    // In every case setup_env leaves the working directory at base_dir.
    EXPECT_EQ(fs::current_path(), fs::path(shell::base_dir()));
  }
}

// The launcher moves into its code folder; a data folder given relative to
// the folder the program was started in must still mean that one.
TEST(desktop_shell_test, relative_data_folder_is_taken_from_the_start_folder) {
  LauncherHome home;
  ScopedEnv data("ARKADON_DATA", "reldata");
  // The start folder is set before setup_env, which then changes directory, so "reldata" must
  // resolve against this folder and not against base_dir.
  fs::current_path(home.dir.path());
  shell::stan().HOST = "127.0.0.1";
  shell::setup_env();
  EXPECT_EQ(env("ARKADON_DATA"), (home.dir / "reldata").string());
  EXPECT_TRUE(fs::is_directory(home.dir / "reldata"));
  EXPECT_EQ(fs::current_path(), fs::path(shell::base_dir()));
  // data_dir() reports the resolved absolute path, not the relative text of the variable.
  EXPECT_EQ(product::ARKADON.data_dir(), (home.dir / "reldata").string());
}

TEST(desktop_shell_test, earlier_data_folder_moves_once_with_times_and_permissions) {
  TempDir dir;
  const fs::path dawne = dir / "kod" / "data";
  const fs::path data = dir / "nowe" / "data";
  fs::create_directories(dawne / "uploads");
  std::ofstream(dawne / "arkadon.sqlite") << "baza";
  std::ofstream(dawne / "uploads" / "a.pdf") << "pdf";
  // A read-only file and a write time 48 hours old check that the move keeps metadata as well as
  // contents.
  fs::permissions(dawne / "uploads" / "a.pdf", fs::perms::owner_read);
  const auto stara_data = fs::file_time_type::clock::now() - 48h;
  fs::last_write_time(dawne / "arkadon.sqlite", stara_data);

  // After the move the old folder is gone and a sibling data.przeniesione exists in its place.
  shell::przenies_dawne_dane(dawne, data);
  EXPECT_FALSE(fs::exists(dawne));
  EXPECT_TRUE(fs::is_directory(dir / "kod" / "data.przeniesione"));
  EXPECT_EQ(kalvon_test::read_text(data / "arkadon.sqlite"), "baza");
  EXPECT_EQ(kalvon_test::read_text(data / "uploads" / "a.pdf"), "pdf");
  EXPECT_EQ(fs::last_write_time(data / "arkadon.sqlite"), stara_data);
  EXPECT_EQ(fs::status(data / "uploads" / "a.pdf").permissions(), fs::perms::owner_read);

  // Once the data folder exists nothing moves again.
  fs::create_directories(dawne);
  std::ofstream(dawne / "inne.txt") << "x";
  // The data folder now exists, so this call leaves the new file in the old folder untouched.
  shell::przenies_dawne_dane(dawne, data);
  EXPECT_TRUE(fs::exists(dawne / "inne.txt"));
  EXPECT_FALSE(fs::exists(data / "inne.txt"));
}

TEST(desktop_shell_test, dialog_texts_escape_what_the_script_language_needs) {
  // Backslashes double and quotes gain a backslash; the raw "\n" here is a backslash and n, so it
  // becomes \\n rather than a line break.
  EXPECT_EQ(shell::osascript_cytat(R"(C:\dane\"nowe"\n)"), R"(C:\\dane\\\"nowe\"\\n)");
  // A real newline in the message stays a literal newline inside the quoted dialog text; only
  // quotes and backslashes are escaped.
  EXPECT_EQ(shell::skrypt_okna_bledu("Błąd \"x\"\nścieżka: /a\\b", "Arkadon"),
            "display dialog \"Błąd \\\"x\\\"\nścieżka: /a\\\\b\" buttons {\"OK\"} default button \"OK\" "
            "with icon stop with title \"Arkadon\"");
  const std::string data = R"(/Users/ola/"dane"\n\x)";
  EXPECT_EQ(shell::komunikat_przegladarki("Arkadon", "http://127.0.0.1:8765", data),
            "Arkadon działa: http://127.0.0.1:8765\n\nOkno przeglądarki możesz zamykać i otwierać ponownie — "
            "program pracuje, dopóki nie klikniesz Zatrzymaj.\n\nDane: " + data);
  EXPECT_EQ(shell::skrypt_okna_przegladarki("Arkadon", "http://127.0.0.1:8765", data),
            R"(display dialog "Arkadon działa: http://127.0.0.1:8765\n\nOkno przeglądarki możesz zamykać i )"
            R"(otwierać ponownie — program pracuje, dopóki nie klikniesz Zatrzymaj.\n\nDane: )"
            R"(/Users/ola/\"dane\"\\n\\x" buttons {"Otwórz w przeglądarce", "Zatrzymaj"} default button )"
            R"("Otwórz w przeglądarce" with title "Arkadon" with icon note)");
  // The Windows text adds a closing line saying which of the two answers opens the browser and
  // which stops.
  EXPECT_EQ(shell::tekst_okna_przegladarki_windows("A\n\nB"),
            "A\n\nB\n\nTak = otwórz w przeglądarce, Nie = zatrzymaj");
}

TEST(desktop_shell_test, error_dialog_by_system) {
  LauncherHome home;
  RecordingPlatform os;
  // On Windows the error goes to message_box with caption "Arkadon" and no escaping; on macOS it
  // goes through osascript; on any other system it is written to stderr.
  shell::error_dialog("Coś \"poszło\" nie tak", System::Windows);
  ASSERT_EQ(os.boxes.size(), 1u);
  EXPECT_EQ(os.boxes[0], std::make_tuple(std::string("Coś \"poszło\" nie tak"), std::string("Arkadon"), 0x50010u));
  shell::error_dialog("Coś \"poszło\" nie tak", System::MacOS);
  ASSERT_EQ(os.runs.size(), 1u);
  EXPECT_EQ(os.runs[0], (std::vector<std::string>{"osascript", "-e",
                                                   shell::skrypt_okna_bledu("Coś \"poszło\" nie tak", "Arkadon")}));
  testing::internal::CaptureStderr();
  shell::error_dialog("Na Linuksie", System::Other);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Na Linuksie\n");
}

TEST(desktop_shell_test, this_accounts_answer) {
  // Computed once for the current home; the cases show that nullopt, an array and an empty object
  // fail, an object with other keys passes, and konto must equal this value, with null failing.
  const std::string mine = product::znak_konta();
  struct Case {
    std::optional<web::json> answer;
    bool want;
  } cases[] = {
      {std::nullopt, false},
      {web::json::object(), false},
      {web::json::array({1}), false},
      {web::json{{"version", "1"}}, true},
      {web::json{{"konto", mine}}, true},
      {web::json{{"konto", "000000000000"}}, false},
      {web::json{{"konto", nullptr}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::odpowiedz_tego_konta(c.answer), c.want) << (c.answer ? c.answer->dump() : "brak");
}

TEST(desktop_shell_test, health_probe_yields_objects_only) {
  auto app = std::make_shared<web::App>();
  std::string body;
  int status = 200;
  // The handler reads status and body by reference, so each case changes the answer without
  // restarting the server.
  app->add_route({"GET"}, "/api/health", [&](const web::Request&, web::Response& res) {
    res.status = status;
    res.content_type = "application/json";
    res.body = body;
  });
  kalvon_test::TestServer server(app);
  shell::stan().PORT = server.port();
  struct Case {
    int status;
    std::string body;
    bool answers;
  } cases[] = {
      {200, R"({"version":"2.10.0"})", true},
      {200, "{}", true},  // an object, even empty: the caller judges it
      {200, "[1,2]", false},
      {200, "<html>nie</html>", false},
      {200, "\xff\xfe", false},
      {404, R"({"detail":"Not Found"})", false},
  };
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    // Only a 200 with a JSON object body counts as an answer; a JSON object with 404, an array,
    // HTML or invalid bytes yields nullopt.
    EXPECT_EQ(shell::alive().has_value(), c.answers) << c.body;
  }
  // Nothing listens on a fresh free port, so the probe must fail at once rather than wait, which
  // the one-second bound checks.
  shell::stan().PORT = kalvon_test::free_port();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(shell::alive());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(desktop_shell_test, window_route_answers_by_caller_and_slot) {
  LauncherHome home;
  web::App app;
  app.mount("/", home.dir.path());
  // The window route is added after the mount yet sits at the front of the route list, ahead of
  // the mounted folder.
  shell::dodaj_trase_okna(app);
  EXPECT_EQ(app.routes().front().path, "/api/okno/pokaz");
  auto post = [&](std::string from) {
    web::Request req;
    req.method = "POST";
    req.path = "/api/okno/pokaz";
    req.remote_addr = std::move(from);
    return app.handle(req);
  };
  // The caller is judged by remote_addr: an address off this machine and an empty address both get
  // 403.
  auto stranger = post("192.168.1.20");
  EXPECT_EQ(stranger.status, 403);
  EXPECT_EQ(stranger.body, R"({"ok":false})");
  EXPECT_EQ(post("").status, 403);

  // A loopback caller with no window callback set gets 409 and the reason in the body.
  auto no_window = post("127.0.0.1");
  EXPECT_EQ(no_window.status, 409);
  EXPECT_EQ(no_window.body, R"({"ok":false,"powod":"brak okna"})");

  // A throwing callback still gets 409, but without a reason, and the exception's type and message
  // go to the log.
  shell::ustaw_pokaz_okno([] { throw std::runtime_error("okno zamknięte"); });
  auto failing = post("::1");
  EXPECT_EQ(failing.status, 409);
  EXPECT_EQ(failing.body, R"({"ok":false})");
  EXPECT_EQ(home.log(),
            "Nie udało się pokazać okna na prośbę drugiego uruchomienia: std::runtime_error: okno zamknięte\n");

  int shown = 0;
  shell::ustaw_pokaz_okno([&] { ++shown; });
  auto ok = post("127.0.0.1");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true})");
  EXPECT_EQ(shown, 1);
  // Clearing the callback keeps later tests from finding a window that belongs to this one.
  shell::ustaw_pokaz_okno(nullptr);
}

TEST(desktop_shell_test, server_serves_the_module_and_browser_dialogs_loop_by_system) {
  LauncherHome home;
  RecordingPlatform os;
  // Module, host and port live in the shared stan() state, and must be set before Server::start
  // reads them.
  shell::stan().APP_MODULE = register_test_app();
  shell::stan().HOST = "127.0.0.1";
  shell::stan().PORT = kalvon_test::free_port();
  shell::Server server;
  // opisz_blad turns the stored error into text for the failure message.
  ASSERT_TRUE(server.start()) << shell::opisz_blad(server.error());
  EXPECT_TRUE(server.thread_alive());

  // macOS: "Otwórz" opens the browser again, anything else stops.
  os.run_answers = {"button returned:Otwórz w przeglądarce\n", "button returned:Zatrzymaj\n"};
  shell::run_browser_fallback(&server, System::MacOS);
  EXPECT_EQ(os.opened, std::vector<std::string>(2, shell::url()));
  ASSERT_EQ(os.runs.size(), 2u);
  EXPECT_EQ(os.runs[0][2], shell::skrypt_okna_przegladarki("Arkadon", shell::url(), product::ARKADON.env("DATA")));

  // Windows: IDYES (6) opens again, any other answer stops.
  os.opened.clear();
  // Two 6 answers and then 7 give the first open plus two reopens, with a dialog shown before each
  // answer.
  os.box_answers = {6, 6, 7};
  shell::run_browser_fallback(&server, System::Windows);
  EXPECT_EQ(os.opened.size(), 3u);
  ASSERT_EQ(os.boxes.size(), 3u);
  EXPECT_EQ(std::get<2>(os.boxes[0]), 0x50044u);
  EXPECT_EQ(std::get<1>(os.boxes[0]), "Arkadon");

  // stop returns true when the server thread ended within its limit, and afterwards nothing
  // answers the health probe on that port.
  EXPECT_TRUE(server.stop());
  EXPECT_FALSE(server.thread_alive());
  EXPECT_FALSE(shell::alive());

  // Without an own server the browser opens once and nothing waits.
  os.opened.clear();
  // Without a server there is no dialog loop: the browser opens once and the call returns.
  shell::run_browser_fallback(nullptr, System::MacOS);
  EXPECT_EQ(os.opened.size(), 1u);
}

// On Linux Ctrl+C or a polite kill ends browser mode, and the server is then
// stopped in order; also when it comes the moment the browser opens.
TEST(desktop_shell_test, stop_signal_as_the_browser_opens_ends_browser_mode) {
  LauncherHome home;
  RecordingPlatform os;
  shell::stan().APP_MODULE = register_test_app();
  shell::stan().HOST = "127.0.0.1";
  shell::stan().PORT = kalvon_test::free_port();
  shell::Server server;
  ASSERT_TRUE(server.start()) << shell::opisz_blad(server.error());
  // Both signals use the same server; browser mode ends but the server thread keeps running, and
  // stopping it is left to the caller.
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    os.signal_on_open = signal;
    // On System::Other the running message with the URL goes to stdout instead of a dialog.
    testing::internal::CaptureStdout();
    shell::run_browser_fallback(&server, System::Other);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Arkadon działa: " + shell::url()), std::string::npos);
    EXPECT_TRUE(server.thread_alive());
    // Outside browser mode the signal's own handling is back.
    EXPECT_EQ(std::signal(signal, SIG_DFL), SIG_DFL);
  }
  EXPECT_EQ(os.opened.size(), 2u);
  EXPECT_TRUE(server.stop());
}

TEST(desktop_shell_test, server_start_fails_on_unknown_module_and_on_a_taken_port) {
  LauncherHome home;
  shell::stan().APP_MODULE = "app.nie-ma";
  shell::Server unknown;
  // An unknown module makes start return false, with the module's name in the error text.
  EXPECT_FALSE(unknown.start());
  EXPECT_EQ(shell::opisz_blad(unknown.error()),
            "std::runtime_error: nie ma aplikacji o nazwie modułu \"app.nie-ma\"");

  // Another program holds the port: the start ends at once, with no thread
  // and the reason for the log.
  auto other = std::make_shared<web::App>();
  kalvon_test::TestServer holder(other);
  shell::stan().APP_MODULE = register_test_app();
  shell::stan().HOST = "127.0.0.1";
  // The holder already listens on this port, so start must fail within five seconds and leave no
  // server thread running.
  shell::stan().PORT = holder.port();
  shell::Server taken;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(taken.start());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(taken.thread_alive());
  // The system's number and text of the failure, as support needs them.
  EXPECT_EQ(shell::opisz_blad(taken.error()), "std::system_error: nie można nasłuchiwać na 127.0.0.1:" +
                                                  std::to_string(holder.port()) + ": " + std::strerror(EADDRINUSE) +
                                                  " (błąd systemu " + std::to_string(EADDRINUSE) + ")");
}

TEST(desktop_shell_test, stop_leaves_a_thread_behind_after_its_limit) {
  LauncherHome home;
  // The handler holds its request until the test lets it go.
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  shell::stan().APP_MODULE =
      register_test_app([entered, released = release->get_future().share()](const web::Request&, web::Response& res) {
        entered->set_value();
        released.wait();
        web::send_json(res, {{"ok", true}});
      });
  shell::stan().HOST = "127.0.0.1";
  shell::stan().PORT = kalvon_test::free_port();
  const std::size_t threads_before = threads();
  shell::Server server;
  ASSERT_TRUE(server.start());
  // The client thread calls /wolno so that one request is being handled while stop runs.
  std::thread slow([port = shell::stan().PORT] {
    httplib::Client client("127.0.0.1", port);
    client.Get("/wolno");
  });
  EXPECT_EQ(entered->get_future().wait_for(20s), std::future_status::ready);
  const auto start = std::chrono::steady_clock::now();
  // With a 200 ms limit, stop gives up and returns false well within a second, leaving the busy
  // handler's thread behind.
  EXPECT_FALSE(server.stop(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Releasing the handler lets the request be answered, and join waits for the client to receive
  // it.
  release->set_value();
  slow.join();
  // The thread left behind ends once its request is answered.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (threads() > threads_before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(threads(), threads_before);
}

TEST(desktop_shell_test, main_reports_a_failed_start_and_a_missing_product) {
  LauncherHome home;
  RecordingPlatform os;
  // ARKADON_PORT is set to a free port, and the log line below quotes it back.
  ScopedEnv port("ARKADON_PORT", std::to_string(kalvon_test::free_port()).c_str());
  testing::internal::CaptureStderr();
  // main returns 1 for an unknown module, writes the user message with the log path to stderr,
  // logs the reason with the port, and opens no browser.
  EXPECT_EQ(shell::main(&product::ARKADON, "app.nie-ma", "2.10.0"), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Nie udało się uruchomić programu Arkadon.\n\nUruchom komputer ponownie i spróbuj jeszcze raz. "
                 "Jeśli to się powtarza, napisz do nas i dołącz plik dziennika:\n" +
                     (home.support() / "Arkadon.log").string() + "\n");
  EXPECT_EQ(home.log(), "Start serwera nie powiódł się (port " + env("ARKADON_PORT") +
                            "): std::runtime_error: nie ma aplikacji o nazwie modułu \"app.nie-ma\"\n");
  EXPECT_TRUE(os.opened.empty());

  testing::internal::CaptureStderr();
  // With no product, main returns 1 at once and writes a single line to stderr.
  EXPECT_EQ(shell::main(nullptr), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "desktop_shell.main(): brak produktu\n");
}
