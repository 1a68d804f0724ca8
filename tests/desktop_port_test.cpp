// The launcher's port choice: the decision against fake tests, the saved
// port, the bind test on real sockets, and the choice carried out against
// real servers that answer the health probe in every way a stranger might.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include "kalvon_core/product.hpp"
#include "launcher/desktop_port.hpp"
#include "launcher/desktop_state.hpp"
#include "support/e2e.hpp"
#include "support/launcher_home.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace shell = kalvon_core::desktop_shell;
namespace product = kalvon_core::product;
namespace web = kalvon_core::web;
namespace fs = std::filesystem;
using kalvon_test::env;
using kalvon_test::ScopedEnv;
using kalvon_test::TempDir;
using shell::WyborPortu;

using kalvon_test::health_app;

namespace {

// The launcher's home with the server's address set, and its port file.
struct PortHome : kalvon_test::LauncherHome {
  PortHome() { shell::stan().HOST = "127.0.0.1"; }
  fs::path port_file() const { return support() / "port.txt"; }
  void save(const std::string& content) const {
    fs::create_directories(port_file().parent_path());
    std::ofstream(port_file(), std::ios::binary) << content;
  }
  std::optional<std::string> saved() const {
    if (!fs::exists(port_file())) return std::nullopt;
    return kalvon_test::read_text(port_file());
  }
};

// A socket bound to address:port that listens and never answers, as another
// program would hold a port.
class HeldPort {
 public:
  HeldPort(const std::string& address, int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd_, 16) != 0)
      throw std::runtime_error("cannot hold the port");
  }
  ~HeldPort() { close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

 private:
  int fd_;
};

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

std::string substitute_line(int domyslny, int port) {
  return "Port " + std::to_string(domyslny) + " zajmuje inny program — Arkadon uruchamia się na porcie " +
         std::to_string(port) + ".\n";
}

}  // namespace

// Arkadon's worked cases with default 8765; which ports answer as this tool
// and which are held is all the decision knows of the world. (Whose answer
// counts as this tool's is the liveness test's job, below.)
TEST(desktop_port_test, decision_by_worked_cases) {
  const auto held_from = [](int first, int last) {
    std::set<int> ports;
    for (int p = first; p <= last; ++p) ports.insert(p);
    return ports;
  };
  const std::set<int> all_held = held_from(8765, 8785);
  struct Case {
    const char* name;
    int domyslny;
    bool jawny;
    std::optional<int> zapisany;
    std::set<int> alive, held;
    WyborPortu expected;
    std::vector<int> probed;
  } cases[] = {
      {"copy on the default", 8765, false, std::nullopt, {8765}, {8765}, {8765, true, false}, {8765}},
      {"default and next held", 8765, false, std::nullopt, {}, {8765, 8766}, {8767, false, true}, {8765}},
      {"saved port reused", 8765, false, 8767, {}, {8765}, {8767, false, false}, {8765, 8767}},
      {"copy on the saved port", 8765, false, 8767, {8767}, {8765, 8767}, {8767, true, false}, {8765, 8767}},
      {"default free again", 8765, false, 8767, {}, {}, {8765, false, false}, {8765, 8767}},
      {"set by hand and held", 9000, true, std::nullopt, {}, {9000}, {9000, false, false}, {9000}},
      {"set by hand, saved ignored", 8765, true, 8767, {}, {8765}, {8765, false, false}, {8765}},
      {"everything held", 8765, false, std::nullopt, {}, all_held, {8765, false, false}, {8765}},
      {"only the range's last free", 8765, false, std::nullopt, {}, held_from(8765, 8784), {8785, false, true}, {8765}},
      {"saved above the range", 8765, false, 8790, {}, {8765}, {8766, false, true}, {8765, 8790}},
      {"saved below the default", 8765, false, 8760, {}, {8765}, {8766, false, true}, {8765, 8760}},
      {"saved is the default", 8765, false, 8765, {}, {8765}, {8766, false, true}, {8765}},
      {"saved 0", 8765, false, 0, {}, {8765}, {8766, false, true}, {8765}},
      {"saved at the range's end", 8765, false, 8785, {}, {8765}, {8785, false, false}, {8765, 8785}},
      {"saved held, scan", 8765, false, 8767, {}, {8765, 8767}, {8766, false, true}, {8765, 8767}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> probed, bound;
    auto zyje = [&](int p) {
      EXPECT_TRUE(bound.empty()) << "liveness after a bind test, port " << p;
      probed.push_back(p);
      return c.alive.count(p) > 0;
    };
    auto zajety = [&](int p) {
      bound.push_back(p);
      return c.held.count(p) > 0;
    };
    EXPECT_EQ(shell::wybierz_port(c.domyslny, c.jawny, c.zapisany, zyje, zajety), c.expected);
    EXPECT_EQ(probed, c.probed);
    for (int p : bound) EXPECT_TRUE(p >= c.domyslny && p <= c.domyslny + 20) << "bind test on " << p;
  }
}

TEST(desktop_port_test, saved_port_is_a_whole_port_number_or_nothing) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    std::optional<int> expected;
  } cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"digits", "8767", 8767},
      {"white space around", " 8767\r\n", 8767},
      {"plus sign", "+8767", 8767},
      {"empty", "", std::nullopt},
      {"letters", "abc", std::nullopt},
      {"digits then letters", "8767a", std::nullopt},
      {"decimal point", "8767.0", std::nullopt},
      {"zero", "0", std::nullopt},
      {"negative", "-5", std::nullopt},
      {"beyond the port numbers", "70000", std::nullopt},
      {"beyond int", "99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortHome home;
    if (c.content) home.save(*c.content);
    EXPECT_EQ(shell::_plik_portu(), home.port_file().string());
    EXPECT_EQ(shell::_zapisany_port(), c.expected);
  }
  PortHome home;
  fs::create_directories(home.port_file());  // unreadable: a folder
  EXPECT_EQ(shell::_zapisany_port(), std::nullopt);
}

TEST(desktop_port_test, bind_test_sees_held_ports_and_leaves_nothing_open) {
  PortHome home;
  const int free = kalvon_test::free_port();
  const int held_loopback = kalvon_test::free_port();
  const int held_everywhere = kalvon_test::free_port();
  HeldPort loopback("127.0.0.1", held_loopback);
  HeldPort everywhere("0.0.0.0", held_everywhere);
  const std::size_t before = open_descriptors();
  for (const std::string host : {"127.0.0.1", "0.0.0.0", "", "localhost"}) {
    SCOPED_TRACE("HOST " + host);
    shell::stan().HOST = host;
    EXPECT_FALSE(shell::_port_zajety(free));
    EXPECT_TRUE(shell::_port_zajety(held_loopback));
    EXPECT_TRUE(shell::_port_zajety(held_everywhere));
  }
  EXPECT_EQ(open_descriptors(), before);
  // Nothing listens on the port tested free, and a server takes it at once.
  EXPECT_FALSE(kalvon_test::health_body(free, std::chrono::milliseconds(0)));
  web::HttpServer server(health_app(std::nullopt), false);
  EXPECT_EQ(server.bind("0.0.0.0", free), free);
}

// A server on the default port (or on the saved port, with the default held
// by a stranger) is this tool only when it names this product, or names no
// product on the default port, and belongs to this account.
TEST(desktop_port_test, liveness_accepts_only_this_tool_of_this_account) {
  // This account's sign depends on the home folder, known only per case.
  const std::string konto = "<znak tego konta>";
  struct Case {
    const char* name;
    web::json answer;
    bool on_saved_port;
    bool accepted;
  } cases[] = {
      {"this tool, this account", {{"product", "arkadon"}, {"konto", konto}}, false, true},
      {"this tool without konto", {{"product", "arkadon"}}, false, true},
      {"older copy naming nothing", {{"version", "2.0"}}, false, true},
      {"another account", {{"product", "arkadon"}, {"konto", "000000000000"}}, false, false},
      {"konto null", {{"product", "arkadon"}, {"konto", nullptr}}, false, false},
      {"another tool", {{"product", "wektron"}, {"konto", konto}}, false, false},
      {"product null", {{"product", nullptr}, {"konto", konto}}, false, false},
      {"empty answer", web::json::object(), false, false},
      {"this tool on the saved port", {{"product", "arkadon"}, {"konto", konto}}, true, true},
      {"older copy on the saved port", {{"version", "2.0"}}, true, false},
      {"another account on the saved port", {{"product", "arkadon"}, {"konto", "000000000000"}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortHome home;
    web::json answer = c.answer;
    if (answer.value("konto", web::json()) == konto) answer["konto"] = product::znak_konta();
    kalvon_test::TestServer answering(health_app(answer));
    kalvon_test::TestServer stranger(health_app(std::nullopt));
    const int domyslny = c.on_saved_port ? stranger.port() : answering.port();
    const int expected = answering.port();
    home.save(c.on_saved_port ? std::to_string(answering.port()) : "1");
    shell::stan().PORT = domyslny;

    const int port = shell::_ustal_port(false);

    EXPECT_EQ(shell::stan().PORT, domyslny);  // restored after every probe
    if (c.accepted) {
      EXPECT_EQ(port, expected);
      EXPECT_EQ(home.saved(), c.on_saved_port ? std::to_string(expected) : "1");
      EXPECT_EQ(home.log(), "");
    } else {
      EXPECT_GT(port, domyslny);
      EXPECT_LE(port, domyslny + 20);
      EXPECT_NE(port, expected);
      EXPECT_EQ(home.saved(), std::to_string(port));
      EXPECT_EQ(home.log(), substitute_line(domyslny, port));
      EXPECT_EQ(env("ARKADON_PORT"), std::to_string(port));
    }
  }
}

// The scan reaches the twentieth port after the default, with real sockets
// held by a stranger. Ports below the system's range for outgoing
// connections, which no other test takes, are looked for.
TEST(desktop_port_test, scan_reaches_the_twentieth_port_after_the_default) {
  PortHome home;
  const auto all_free = [](int first) {
    for (int p = first; p <= first + 20; ++p)
      if (!kalvon_core::platform::can_bind("127.0.0.1", p)) return false;
    return true;
  };
  int domyslny = 21000;
  while (domyslny < 32000 && !all_free(domyslny)) domyslny += 21;
  ASSERT_LT(domyslny, 32000) << "no 21 free ports in a row";
  std::vector<std::unique_ptr<HeldPort>> held;
  for (int p = domyslny; p < domyslny + 20; ++p) held.push_back(std::make_unique<HeldPort>("127.0.0.1", p));
  shell::stan().PORT = domyslny;

  EXPECT_EQ(shell::_ustal_port(false), domyslny + 20);
  EXPECT_EQ(home.saved(), std::to_string(domyslny + 20));
  EXPECT_EQ(home.log(), substitute_line(domyslny, domyslny + 20));
}

// Settling on the default port with no copy there drops the saved port: the
// default is free, or the port was set by hand (held or not).
TEST(desktop_port_test, settling_on_the_default_deletes_the_port_file) {
  for (const bool jawny : {false, true}) {
    SCOPED_TRACE(jawny ? "set by hand, held" : "default free");
    PortHome home;
    kalvon_test::TestServer stranger(health_app(std::nullopt));
    const int domyslny = jawny ? stranger.port() : kalvon_test::free_port();
    home.save(std::to_string(domyslny + 2));
    shell::stan().PORT = domyslny;
    EXPECT_EQ(shell::_ustal_port(jawny), domyslny);
    EXPECT_EQ(home.saved(), std::nullopt);
    EXPECT_EQ(home.log(), "");
    EXPECT_EQ(env("ARKADON_PORT"), "<brak>");  // only a changed port is written
  }
}
