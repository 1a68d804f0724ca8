// Serves a web::App (on 127.0.0.1 unless told otherwise) on a free port from a thread of its own for
// the length of a test, and stops and joins it at the end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "kalvon_core/web.hpp"

namespace kalvon_test {

// An application whose health route gives `answer`; without one, GET
// /api/health is 404, as on a server of another program.
inline std::shared_ptr<kalvon_core::web::App> health_app(std::optional<kalvon_core::web::json> answer) {
  auto app = std::make_shared<kalvon_core::web::App>();
  if (answer)
    app->add_route({"GET"}, "/api/health",
                   [answer](const kalvon_core::web::Request&, kalvon_core::web::Response& res) {
                     kalvon_core::web::send_json(res, *answer);
                   });
  return app;
}

class TestServer {
 public:
  // `port` 0: any free port.
  explicit TestServer(std::shared_ptr<const kalvon_core::web::App> app, int port = 0,
                      kalvon_core::web::ServerLimits limits = {}, const std::string& address = "127.0.0.1")
      : server_(std::move(app), /*access_log=*/false, limits) {
    port_ = server_.bind(address, port);
    if (port_ <= 0) throw std::runtime_error("port " + std::to_string(port) + " is not free on " + address);
    thread_ = std::thread([this] { server_.serve(); });
  }
  ~TestServer() {
    server_.stop();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // The Host header of a client on this machine.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // A client of this server that never uses a proxy.
  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_connection_timeout(5);
    c->set_read_timeout(10);
    return c;
  }

 private:
  kalvon_core::web::HttpServer server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace kalvon_test
