// A loopback server that misbehaves on purpose: it reads a request's head,
// sends fixed bytes (an answer's head and perhaps part of its body) and then
// closes the connection or holds it open without a word until the test
// ends. What a stalled or cut-off answer of the own server looks like.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kalvon_test {

class SurowySerwer {
 public:
  enum class Potem { zamknij, trzymaj };

  SurowySerwer(std::string bajty, Potem potem) : bajty_(std::move(bajty)), potem_(potem) {
    gniazdo_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in adres{};
    adres.sin_family = AF_INET;
    adres.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t dlugosc = sizeof adres;
    if (gniazdo_ < 0 || bind(gniazdo_, reinterpret_cast<sockaddr*>(&adres), sizeof adres) != 0 ||
        listen(gniazdo_, 8) != 0 || getsockname(gniazdo_, reinterpret_cast<sockaddr*>(&adres), &dlugosc) != 0)
      throw std::runtime_error("SurowySerwer: no socket");
    port_ = ntohs(adres.sin_port);
    watek_ = std::thread([this] { obsluguj(); });
  }
  ~SurowySerwer() {
    koniec_ = true;
    watek_.join();
    for (int p : trzymane_) close(p);
    close(gniazdo_);
  }
  SurowySerwer(const SurowySerwer&) = delete;
  SurowySerwer& operator=(const SurowySerwer&) = delete;

  // The head of an answer that promises a body of `length` bytes.
  static std::string glowa(std::size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " + std::to_string(length) +
           "\r\nContent-Disposition: attachment; filename=\"kopia.zip\"\r\n\r\n";
  }

  int port() const { return port_; }
  // Requests answered so far.
  int zapytania() const { return zapytania_; }

 private:
  void obsluguj() {
    while (!koniec_) {
      pollfd p{gniazdo_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int polaczenie = accept4(gniazdo_, nullptr, nullptr, SOCK_CLOEXEC);
      if (polaczenie < 0) continue;
      // A client that reads nothing must not hold up the end of the test.
      const timeval czekanie{10, 0};
      setsockopt(polaczenie, SOL_SOCKET, SO_SNDTIMEO, &czekanie, sizeof czekanie);
      std::string glowa;
      char c;
      while (glowa.find("\r\n\r\n") == std::string::npos && recv(polaczenie, &c, 1, 0) == 1) glowa += c;
      for (std::size_t wyslane = 0; wyslane < bajty_.size();) {
        const ssize_t n = send(polaczenie, bajty_.data() + wyslane, bajty_.size() - wyslane, MSG_NOSIGNAL);
        if (n <= 0) break;
        wyslane += static_cast<std::size_t>(n);
      }
      ++zapytania_;
      if (potem_ == Potem::zamknij) close(polaczenie);
      else trzymane_.push_back(polaczenie);
    }
  }

  std::string bajty_;
  Potem potem_;
  int gniazdo_ = -1;
  int port_ = 0;
  std::atomic<bool> koniec_{false};
  std::atomic<int> zapytania_{0};
  std::vector<int> trzymane_;  // the server thread's until it is joined
  std::thread watek_;
};

}  // namespace kalvon_test
