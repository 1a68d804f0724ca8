// Fuzz target: a live server fed any bytes over a loopback connection, as a
// client would send them (several requests in one write included), with
// short time-outs. It must answer or close, and go on serving: each input
// ends with a check that the health route still answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "kalvon_core/web.hpp"

namespace web = kalvon_core::web;

namespace {

struct LiveServer {
  web::HttpServer server;
  int port;
  std::thread thread;

  static std::shared_ptr<web::App> app() {
    auto app = std::make_shared<web::App>();
    app->add_route({"GET"}, "/api/health", [](const web::Request&, web::Response& res) {
      web::send_json(res, {{"ok", true}});
    });
    app->add_route({"POST", "PUT", "DELETE"}, "/echo", [](const web::Request& req, web::Response& res) {
      web::send_json(res, {{"body", req.body}, {"path", req.path}});
    });
    return app;
  }
  static web::ServerLimits limits() {
    web::ServerLimits limits;
    limits.head_timeout = std::chrono::milliseconds(200);
    limits.idle_timeout = std::chrono::milliseconds(200);
    limits.stall_timeout = std::chrono::milliseconds(200);
    limits.body_grace = std::chrono::milliseconds(200);
    return limits;
  }
  LiveServer() : server(app(), false, limits()), port(server.bind("127.0.0.1", 0)), thread([this] { server.serve(); }) {
    if (port <= 0) std::abort();
  }
  ~LiveServer() {
    server.stop();
    thread.join();
  }
};

int connect_to(int port, int timeout_seconds) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{timeout_seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

// Sends `data` and reads until the server closes or goes quiet for
// `timeout_seconds`.
std::string exchange(int port, std::string_view data, bool close_after_send, int timeout_seconds) {
  const int fd = connect_to(port, timeout_seconds);
  std::thread sender([&] {
    for (std::size_t sent = 0; sent < data.size();) {
      const auto n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (close_after_send) shutdown(fd, SHUT_WR);
  });
  std::string got;
  char buffer[16 * 1024];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<std::size_t>(n));
  sender.join();
  close(fd);
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static LiveServer live;  // one server for the whole run, as in use
  // The seeds address port 8765; the server has its own.
  std::string input(reinterpret_cast<const char*>(data), size);
  const std::string seeds_host = "127.0.0.1:8765", own_host = "127.0.0.1:" + std::to_string(live.port);
  for (auto at = input.find(seeds_host); at != std::string::npos; at = input.find(seeds_host, at + own_host.size()))
    input.replace(at, seeds_host.size(), own_host);
  exchange(live.port, input, true, 2);
  const std::string health = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(live.port) +
                             "\r\nConnection: close\r\n\r\n";
  // The server may still be taking in what the input left (thousands of
  // pipelined requests on a sanitized build beside a full machine), so the
  // bound is generous: a hang is found all the same.
  if (exchange(live.port, health, false, 15).rfind("HTTP/1.1 200 OK\r\n", 0) != 0) std::abort();
  return 0;
}
