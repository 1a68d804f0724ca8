// The local client: how it reads answers, and that every request ends by its
// time-out whatever the process on the port does.
#include "launcher/lokalny_klient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace klient = kalvon_core::lokalny_klient;
using namespace std::chrono_literals;

namespace {

// A process on a free 127.0.0.1 port that reads one request and answers
// `at_once`, then `trickled` one byte every `gap`, then closes the
// connection; it gives up after `give_up` in all.
class TrickleServer {
 public:
  TrickleServer(std::string at_once, std::string trickled, std::chrono::milliseconds gap,
                std::chrono::milliseconds give_up = 10s)
      : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      throw std::runtime_error("no listening socket");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, at_once = std::move(at_once), trickled = std::move(trickled), gap, give_up] {
      serve(at_once, trickled, gap, std::chrono::steady_clock::now() + give_up);
    });
  }
  ~TrickleServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  TrickleServer(const TrickleServer&) = delete;
  TrickleServer& operator=(const TrickleServer&) = delete;

  int port() const { return port_; }

 private:
  void serve(const std::string& at_once, const std::string& trickled, std::chrono::milliseconds gap,
             std::chrono::steady_clock::time_point end) {
    pollfd waiting{fd_, POLLIN, 0};
    while (!stop_ && poll(&waiting, 1, 50) == 0) {
    }
    if (stop_) return;
    const int client = accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    bool open = send(client, at_once.data(), at_once.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(at_once.size());
    for (std::size_t i = 0; open && i < trickled.size() && !stop_ && std::chrono::steady_clock::now() < end; ++i) {
      std::this_thread::sleep_for(gap);
      open = send(client, &trickled[i], 1, MSG_NOSIGNAL) == 1;
    }
    close(client);
  }

  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An answer read from memory, handed over `piece` bytes at a time.
klient::ByteSource from_text(std::string text, std::size_t piece) {
  return [text = std::move(text), piece, at = std::size_t{0}](char* buffer, std::size_t size) mutable {
    const std::size_t n = std::min({size, piece, text.size() - at});
    std::memcpy(buffer, text.data() + at, n);
    at += n;
    return n;
  };
}

}  // namespace

TEST(lokalny_klient_test, reads_answers_split_anywhere) {
  const struct {
    std::string answer;
    int status;
    std::string body;  // "!": reading it fails
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloXYZ", 200, "hello"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5;a=b\r\nhello\r\n6\r\n world\r\n0\r\nX: y\r\n\r\n", 200,
       "hello world"},
      {"HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\nup to the close", 404, "up to the close"},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", 204, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ncut off", 200, "!"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", 200, "!"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 200, "!"},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      SCOPED_TRACE(c.answer.substr(0, 40) + " in pieces of " + std::to_string(piece));
      klient::ResponseStream answer(from_text(c.answer, piece));
      EXPECT_EQ(answer.status(), c.status);
      if (c.body == "!") {
        EXPECT_THROW(answer.rest(1 << 20), std::system_error);
      } else {
        EXPECT_EQ(answer.rest(1 << 20), c.body);
      }
    }
  }
  for (const std::string stranger : {"", "SSH-2.0-OpenSSH_9.2\r\n", "HTTP/1.1 2000 OK\r\n\r\n",
                                     "HTTP/1.1 200 OK\r\nno colon\r\n\r\n",
                                     "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"}) {
    SCOPED_TRACE(stranger);
    EXPECT_THROW({ klient::ResponseStream answer(from_text(stranger, 7)); }, std::runtime_error);
  }
}

// A process that answers one byte at a time never holds a request beyond its
// time-out: not in the head, not in the body.
TEST(lokalny_klient_test, a_trickling_answer_ends_by_the_time_out) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4000\r\n\r\n";
  const std::string body(4000, ' ');
  const struct {
    const char* what;
    std::string at_once;
    std::string trickled;
  } cases[] = {
      {"head", "", head + body},
      {"body", head, body},
  };
  for (const auto& c : cases) {
    for (const std::string request : {"get", "post", "zapytaj"}) {
      // A streamed body has its time-out per read (below).
      if (request == "zapytaj" && std::string(c.what) == "body") continue;
      SCOPED_TRACE(std::string(c.what) + " trickled to " + request);
      // Each byte comes well within the time-out, so only a bound on the
      // whole request ends it before the server gives up after 10 s.
      TrickleServer server(c.at_once, c.trickled, 20ms);
      const auto start = std::chrono::steady_clock::now();
      bool answered = false;
      if (request == "get") answered = klient::get(server.port(), "/api/health", 500ms).has_value();
      if (request == "post") answered = klient::post(server.port(), "/api/okno/pokaz", "", 500ms).has_value();
      if (request == "zapytaj") answered = klient::zapytaj(server.port(), "GET", "/plik", {}, 500ms) != nullptr;
      EXPECT_FALSE(answered);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    }
  }
}

// A download's body may take longer than the time-out in all, as long as
// each piece comes within it.
TEST(lokalny_klient_test, a_streamed_body_has_its_time_out_per_read) {
  const std::string body(100, 'x');
  TrickleServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", body, 25ms);
  auto answer = klient::zapytaj(server.port(), "GET", "/plik", {}, 2s);
  ASSERT_TRUE(answer);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(answer->rest(1 << 20), body);
  EXPECT_GT(std::chrono::steady_clock::now() - start, 2s);
}
