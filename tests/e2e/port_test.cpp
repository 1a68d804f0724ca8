// The port choice as a user meets it: the real program started without a
// port set by hand, so on Arkadon's default port 8765 and its range up to
// 8785 (CTest runs these tests one at a time under a resource lock).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "kalvon_core/web.hpp"
#include "support/e2e.hpp"
#include "support/test_server.hpp"

namespace web = kalvon_core::web;
namespace fs = std::filesystem;
using namespace kalvon_test;
using namespace std::chrono_literals;

namespace {

constexpr int DEFAULT_PORT = 8765;

// A socket that listens on 127.0.0.1:port and never answers, as another
// program would hold the port.
class HeldPort {
 public:
  explicit HeldPort(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connections of an earlier test may linger on the port in TIME_WAIT.
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd_, 16) != 0)
      throw std::runtime_error("port " + std::to_string(port) + " is not free");
  }
  ~HeldPort() { close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

 private:
  int fd_;
};

// A home whose browser opener also writes down ARKADON_PORT as the program's
// children see it: each opened line is "{address} {ARKADON_PORT}".
struct PortHome : Home {
  PortHome() {
    std::ofstream(path() / "bin" / "xdg-open")
        << "#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"$ARKADON_PORT\" >> '" << (path() / "opened").string() << "'\n";
  }
  fs::path port_file() const { return support_dir() / "port.txt"; }
  // The port file's content once it exists (within `wait`).
  std::optional<std::string> wait_port_file(std::chrono::milliseconds wait = 20s) const {
    const auto end = std::chrono::steady_clock::now() + wait;
    // The file exists a moment before its number is in it.
    std::string text;
    while ((text = read_text(port_file())).empty()) {
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return text;
  }
};

std::string opened_line(int port) {
  return "http://127.0.0.1:" + std::to_string(port) + " " + std::to_string(port);
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Starts the program on a substitute port while the default is held and
// returns that port, checked against the port file, the log and the
// program's environment.
int start_on_substitute(const PortHome& home, Program& run, std::size_t opened_before) {
  const auto saved = home.wait_port_file();
  if (!saved) {
    ADD_FAILURE() << "no port file\n" << run.output();
    return 0;
  }
  const int port = std::stoi(*saved);
  EXPECT_GT(port, DEFAULT_PORT);
  EXPECT_LE(port, DEFAULT_PORT + 20);
  EXPECT_TRUE(health_body(port)) << run.output();
  EXPECT_TRUE(home.wait_opened(opened_before + 1));
  EXPECT_EQ(home.opened().at(opened_before), opened_line(port));
  return port;
}

}  // namespace

TEST(port_e2e, held_default_gives_a_substitute_that_the_next_start_reuses) {
  PortHome home;
  HeldPort stranger(DEFAULT_PORT);
  Program first(home);
  const int port = start_on_substitute(home, first, 0);
  const std::string line = "Port 8765 zajmuje inny program — Arkadon uruchamia się na porcie " +
                           std::to_string(port) + ".\n";
  EXPECT_EQ(count(read_text(home.log_file()), line), 1u);
  ASSERT_EQ(first.stop(), 0) << first.output();

  Program second(home);
  ASSERT_TRUE(home.wait_opened(2)) << second.output();
  EXPECT_EQ(home.opened()[1], opened_line(port));
  EXPECT_TRUE(health_body(port)) << second.output();
  EXPECT_EQ(read_text(home.port_file()), std::to_string(port));
  EXPECT_EQ(count(read_text(home.log_file()), "zajmuje inny program"), 1u);  // no new line
  EXPECT_EQ(second.stop(), 0) << second.output();
}

TEST(port_e2e, free_default_is_taken_again_and_the_port_file_deleted) {
  PortHome home;
  fs::create_directories(home.support_dir());
  std::ofstream(home.port_file()) << "8767";
  Program run(home);
  ASSERT_TRUE(health_body(DEFAULT_PORT)) << run.output();
  ASSERT_TRUE(home.wait_opened(1));
  EXPECT_EQ(home.opened()[0], opened_line(DEFAULT_PORT));
  EXPECT_FALSE(fs::exists(home.port_file()));
  EXPECT_EQ(run.stop(), 0) << run.output();
}

TEST(port_e2e, port_set_by_hand_is_never_replaced) {
  PortHome home;
  HeldPort stranger(DEFAULT_PORT);
  Program run(home, {{"ARKADON_PORT", "abc"}});
  EXPECT_EQ(run.wait_exit(90s), 1) << run.output();
  EXPECT_NE(run.output().find("Nie udało się uruchomić programu Arkadon.\n\nUruchom komputer ponownie i spróbuj "
                              "jeszcze raz. Jeśli to się powtarza, napisz do nas i dołącz plik dziennika:\n" +
                              home.log_file().string()),
            std::string::npos)
      << run.output();
  const std::string log = read_text(home.log_file());
  EXPECT_NE(log.find("Start serwera nie powiódł się (port 8765): "), std::string::npos) << log;
  EXPECT_EQ(log.find("zajmuje inny program"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(home.port_file()));
  EXPECT_TRUE(home.opens_nothing());
}

// Whoever answers on the default port: only this user's Arkadon is used as
// it is; another account's copy or another tool makes way for a substitute.
TEST(port_e2e, only_this_users_arkadon_on_the_default_is_used_as_it_is) {
  const std::string this_account = "<konto tego użytkownika>";
  struct Case {
    const char* name;
    web::json answer;
    bool used;
  } cases[] = {
      {"this user's Arkadon", {{"version", "2.10.0"}, {"product", "arkadon"}, {"konto", this_account}}, true},
      {"another account's Arkadon", {{"version", "2.10.0"}, {"product", "arkadon"}, {"konto", "000000000000"}}, false},
      {"another tool", {{"version", "2.10.0"}, {"product", "wektron"}, {"konto", this_account}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortHome home;
    web::json answer = c.answer;
    if (answer["konto"] == this_account) answer["konto"] = home.konto();
    TestServer other(health_app(answer), DEFAULT_PORT);
    Program run(home);
    if (c.used) {
      EXPECT_EQ(run.wait_exit(), 0) << run.output();
      ASSERT_TRUE(home.wait_opened(1));
      EXPECT_EQ(home.opened()[0], opened_line(DEFAULT_PORT));
      EXPECT_FALSE(fs::exists(home.port_file()));
      continue;
    }
    const int port = start_on_substitute(home, run, 0);
    const auto own = health_body(port);
    ASSERT_TRUE(own);
    EXPECT_EQ(web::json::parse(*own)["konto"], home.konto());
    EXPECT_EQ(web::json::parse(*own)["product"], "arkadon");
    EXPECT_EQ(run.stop(), 0) << run.output();
  }
}
