// The hand-off of a second start to a running copy, against a copy played
// by a test server: no request to a server of another account, none when
// the window is switched off, and then the failure counter is not touched.
#include <gtest/gtest.h>

#include <atomic>

#include "kalvon_core/web.hpp"
#include "support/e2e.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
namespace web = kalvon_core::web;
using kalvon_test::Home;
using kalvon_test::Program;
using kalvon_test::TestServer;

namespace {

// A copy of Arkadon 2.10.0 whose health answer names `konto`; it counts the
// requests to bring its window forward.
struct Copy {
  std::atomic<int> show_requests{0};
  std::unique_ptr<TestServer> server;
  explicit Copy(const std::string& konto) {
    auto app = std::make_shared<web::App>();
    app->add_route({"GET"}, "/api/health", [konto](const web::Request&, web::Response& res) {
      web::send_json(res, {{"status", "ok"}, {"version", "2.10.0"}, {"product", "arkadon"}, {"konto", konto}});
    });
    app->add_route({"POST"}, "/api/okno/pokaz", [this](const web::Request&, web::Response& res) {
      ++show_requests;
      web::send_json(res, {{"ok", true}});
    });
    server = std::make_unique<TestServer>(app);
  }
};

TEST(handoff_e2e, server_of_another_account_gets_no_request) {
  Home home;
  Copy other("000000000000");
  Program run(home, {{"ARKADON_PORT", std::to_string(other.server->port())}, {"ARKADON_NO_WINDOW", ""}});
  EXPECT_EQ(run.wait_exit(), 1);  // its port was set by hand and is taken
  EXPECT_EQ(other.show_requests, 0);
}

TEST(handoff_e2e, without_the_window_no_request_and_the_counter_untouched) {
  Home home;
  Copy copy(home.konto());
  fs::create_directories(home.support_dir());
  std::ofstream(home.support_dir() / "okno-natywne.stan") << "2.10.0|2";
  const std::string port = std::to_string(copy.server->port());
  Program run(home, {{"ARKADON_PORT", port}});  // ARKADON_NO_WINDOW=1
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_EQ(copy.show_requests, 0);
  // The opener runs detached and may write its line after the program ended.
  ASSERT_TRUE(home.wait_opened(1));
  EXPECT_EQ(home.opened(), (std::vector<std::string>{"http://127.0.0.1:" + port}));
  EXPECT_EQ(kalvon_test::read_text(home.support_dir() / "okno-natywne.stan"), "2.10.0|2");
  EXPECT_EQ(kalvon_test::read_text(home.log_file()).find("Okno natywne"), std::string::npos);
}

TEST(handoff_e2e, copy_that_shows_its_window_ends_the_second_start) {
  Home home;
  Copy copy(home.konto());
  const std::string port = std::to_string(copy.server->port());
  Program run(home, {{"ARKADON_PORT", port}, {"ARKADON_NO_WINDOW", ""}});
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_EQ(copy.show_requests, 1);
  EXPECT_TRUE(home.opens_nothing());
  EXPECT_EQ(kalvon_test::read_text(home.log_file()),
            "Arkadon już działa (port " + port + ") — pokazano jego okno zamiast otwierać drugie.\n");
}

}  // namespace
