// The server under hostile and broken clients: malformed heads, limits and
// time-outs answered in Polish through the failure handlers, half-open
// clients and slow handlers that must not hold up others, the Host and
// Origin checks, and bodies taken as files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "kalvon_core/web.hpp"
#include "support/temp_dir.hpp"
#include "web/server_core.hpp"
#include "support/test_server.hpp"

namespace web = kalvon_core::web;
namespace fs = std::filesystem;
using kalvon_test::TempDir;
using kalvon_test::TestServer;

namespace {

// A raw connection to 127.0.0.1, for requests no ordinary client sends.
class Raw {
 public:
  explicit Raw(int port, int timeout_seconds = 5) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{timeout_seconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
      throw std::runtime_error("connect failed");
  }
  ~Raw() { close(fd_); }
  int fd() const { return fd_; }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool send(std::string_view data) {
    while (!data.empty()) {
      const auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything until the server closes, or until nothing came for the
  // connection's timeout.
  std::string read_all() {
    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd_, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<std::size_t>(n));
    return got;
  }
  // One whole answer: its head and (unless to HEAD) a body of the length
  // the head gives.
  std::string read_answer(bool to_head = false) {
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && recv(fd_, &c, 1, 0) == 1) got += c;
    const auto at = got.find("Content-Length: ");
    std::size_t length = at == std::string::npos || to_head ? 0 : std::stoul(got.substr(at + 16));
    while (length > 0 && recv(fd_, &c, 1, 0) == 1) {
      got += c;
      --length;
    }
    return got;
  }

 private:
  int fd_;
};

int status_of(const std::string& answer) {
  return answer.size() > 12 && answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
}

web::json body_of(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return web::json::parse(answer.substr(at == std::string::npos ? answer.size() : at + 4), nullptr, false);
}

std::string get(int port, const std::string& path, const std::string& extra = "", int timeout_seconds = 5) {
  Raw raw(port, timeout_seconds);
  raw.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra +
           "Connection: close\r\n\r\n");
  return raw.read_all();
}

// An App whose answers to HTTP errors are marked, to show they went through
// its failure handlers.
std::shared_ptr<web::App> marked_app() {
  auto app = std::make_shared<web::App>();
  app->add_route({"GET"}, "/api/health",
                 [](const web::Request&, web::Response& res) { web::send_json(res, {{"ok", true}}); });
  app->add_route({"POST"}, "/echo", [](const web::Request& req, web::Response& res) {
    web::send_json(res, {{"body", req.body}});
  });
  app->add_route({"POST"}, "/maly", [](const web::Request&, web::Response& res) { web::send_json(res, {}); },
                 64 * 1024);
  app->on_failure<web::HttpError>([](const web::Request& req, const web::HttpError& err, web::Response& res) {
    web::default_http_error_handler(req, err, res);
    res.headers.emplace("X-Siatka", "tak");
  });
  return app;
}

// Threads started while it lives get a stack of `bytes`, as secondary threads
// do on some systems (512 KiB on macOS): the server's own and the one that
// serves.
class SmallThreadStacks {
 public:
  explicit SmallThreadStacks(std::size_t bytes) {
    pthread_getattr_default_np(&before_);
    pthread_attr_t small;
    pthread_attr_init(&small);
    pthread_attr_setstacksize(&small, bytes);
    pthread_setattr_default_np(&small);
    pthread_attr_destroy(&small);
  }
  ~SmallThreadStacks() {
    pthread_setattr_default_np(&before_);
    pthread_attr_destroy(&before_);
  }
  SmallThreadStacks(const SmallThreadStacks&) = delete;
  SmallThreadStacks& operator=(const SmallThreadStacks&) = delete;

 private:
  pthread_attr_t before_;
};

// How many times `needle` occurs in what `fd` receives until `wanted` were
// seen or nothing came for the socket's time-out.
std::size_t count_received(int fd, std::string_view needle, std::size_t wanted) {
  std::size_t seen = 0;
  std::string tail;
  char buffer[64 * 1024];
  while (seen < wanted) {
    const auto n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    tail.append(buffer, static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (auto found = tail.find(needle); found != std::string::npos; found = tail.find(needle, at)) {
      ++seen;
      at = found + needle.size();
    }
    tail.erase(0, std::max(at, tail.size() > needle.size() ? tail.size() - needle.size() : 0));
  }
  return seen;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

TEST(web_server_test, malformed_and_oversized_heads_get_polish_answers_and_serving_goes_on) {
  TestServer server(marked_app());
  const std::string host = "Host: " + server.host() + "\r\n";
  struct Case {
    std::string raw;
    int status;
    std::string detail;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400,
       "Żądanie ma niepoprawny pierwszy wiersz — serwer programu nie umie go odczytać."},
      {"GET  / HTTP/1.1\r\n" + host + "\r\n", 400,
       "Żądanie ma niepoprawny pierwszy wiersz — serwer programu nie umie go odczytać."},
      {"GET /api/health HTTP/1.1\r\n" + host + "Zła linia\r\n\r\n", 400,
       "Żądanie ma niepoprawny nagłówek — serwer programu nie umie go odczytać."},
      {"GET /api/health HTTP/1.1\r\n" + host + " zawinięty: tak\r\n\r\n", 400,
       "Żądanie ma niepoprawny nagłówek — serwer programu nie umie go odczytać."},
      {"GET /api/health HTTP/1.1\r\n\r\n", 400,
       "Żądanie nie podaje adresu, pod który zostało wysłane (nagłówek Host)."},
      {"POST /echo HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", 400,
       "Żądanie podaje niepoprawną długość treści (nagłówek Content-Length)."},
      {"POST /echo HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nab", 400,
       "Żądanie podaje niepoprawną długość treści (nagłówek Content-Length)."},
      {"POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", 411,
       "Treść wysyłana w częściach (Transfer-Encoding) nie jest obsługiwana — wyślij ją z nagłówkiem "
       "Content-Length."},
      {"POST /maly HTTP/1.1\r\n" + host + "Content-Length: 314572800\r\n\r\n", 413,
       "Przesłana treść jest za duża: ta funkcja przyjmuje najwyżej 64 KiB."},
      {"GET /" + std::string(20'000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414, "Adres w żądaniu jest za długi."},
      {"GET /api/health HTTP/1.1\r\n" + host + "X-Duzy: " + std::string(70'000, 'a') + "\r\n\r\n", 431,
       "Nagłówki żądania są za duże albo jest ich za dużo."},
      {"GET /api/health HTTP/1.1\r\n" + host + [] {
         std::string many;
         for (int i = 0; i < 20'000; ++i) many += "X-" + std::to_string(i) + ": a\r\n";
         return many;
       }() + "\r\n",
       431, "Nagłówki żądania są za duże albo jest ich za dużo."},
      {"GET /api/health HTTP/2.0\r\n" + host + "\r\n", 505,
       "Ta wersja protokołu HTTP nie jest obsługiwana — serwer programu mówi HTTP/1.1."},
  };
  for (const auto& c : cases) {
    Raw raw(server.port());
    raw.send(c.raw);
    const auto answer = raw.read_all();
    SCOPED_TRACE(c.raw.substr(0, 60));
    EXPECT_EQ(status_of(answer), c.status);
    EXPECT_EQ(body_of(answer), web::json({{"detail", c.detail}}));
    EXPECT_NE(answer.find("X-Siatka: tak\r\n"), std::string::npos);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(status_of(get(server.port(), "/api/health")), 200);
  }
}

TEST(web_server_test, keep_alive_pipelining_head_and_expect_continue) {
  TestServer server(marked_app());
  Raw raw(server.port());
  const std::string host = "Host: " + server.host() + "\r\n";
  // Two requests in one packet get two answers, in order, on one connection.
  raw.send("POST /echo HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabcHEAD /api/health HTTP/1.1\r\n" + host +
           "\r\n");
  EXPECT_EQ(body_of(raw.read_answer()), web::json({{"body", "abc"}}));
  const auto head = raw.read_answer(/*to_head=*/true);
  EXPECT_EQ(status_of(head), 200);
  EXPECT_NE(head.find("Content-Length: 11\r\n"), std::string::npos);
  // Without Content-Length and Transfer-Encoding a request has no body, and
  // what follows its head is the next request.
  raw.send("POST /echo HTTP/1.1\r\n" + host + "\r\nHEAD /api/health HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(body_of(raw.read_answer()), web::json({{"body", ""}}));
  EXPECT_EQ(status_of(raw.read_answer(/*to_head=*/true)), 200);
  // A client that waits for leave to send its body gets it.
  raw.send("POST /echo HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(status_of(raw.read_answer()), 100);
  raw.send("ok");
  EXPECT_EQ(body_of(raw.read_answer()), web::json({{"body", "ok"}}));
}

TEST(web_server_test, twenty_thousand_pipelined_requests_on_small_stacks_are_all_answered) {
  SmallThreadStacks small(256 * 1024);
  TestServer server(marked_app());
  Raw raw(server.port());
  std::string requests;
  for (int i = 0; i < 20'000; ++i) requests += "GET /api/health HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n";
  // One write; it is read while it is sent, as the answers fill the way back.
  std::thread sender([&] { raw.send(requests); });
  EXPECT_EQ(count_received(raw.fd(), "HTTP/1.1 200 OK\r\n", 20'000), 20'000u);
  sender.join();
  EXPECT_EQ(status_of(get(server.port(), "/api/health")), 200);
}

TEST(web_server_test, half_open_clients_and_slow_handlers_hold_up_no_one) {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  auto app = marked_app();
  // Sixteen handlers that block for 10 s (as many clicks on a slow
  // operation), released early at the end of the test.
  app->add_route({"GET"}, "/wolno", [&](const web::Request&, web::Response& res) {
    std::unique_lock lock(mutex);
    released_cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    web::send_json(res, {{"ok", true}});
  });
  web::ServerLimits limits;
  limits.head_timeout = std::chrono::milliseconds(1500);
  TestServer server(app, 0, limits);

  std::vector<std::unique_ptr<Raw>> half_open;
  for (int i = 0; i < 200; ++i) {
    half_open.push_back(std::make_unique<Raw>(server.port()));
    half_open.back()->send("GET /api/health HTTP/1.1\r\nHost: " + server.host() + "\r\n");
  }
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<Raw>(server.port()));
    slow.back()->send("GET /wolno HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n");
  }

  // Answered at once, well before the half-open heads time out; a second
  // start's request to show the window (a POST) as well. The bound leaves
  // room for a loaded machine; the benchmark measures the real figure.
  const auto before = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> times;
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(status_of(get(server.port(), "/api/health")), 200);
    Raw post(server.port());
    post.send("POST /echo HTTP/1.1\r\nHost: " + server.host() + "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(status_of(post.read_answer()), 200);
    times.push_back(std::chrono::steady_clock::now() - start);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));
  std::sort(times.begin(), times.end());
  std::printf("health and a POST while 16 handlers block: slowest %.1f ms, median %.1f ms\n",
              std::chrono::duration<double, std::milli>(times.back()).count(),
              std::chrono::duration<double, std::milli>(times[times.size() / 2]).count());

  // A head that does not arrive in time is answered 408 through the net.
  const auto late = half_open.front()->read_all();
  EXPECT_EQ(status_of(late), 408);
  EXPECT_EQ(body_of(late),
            web::json({{"detail", "Żądanie nie dotarło w całości na czas, więc połączenie zostało zamknięte."}}));
  EXPECT_NE(late.find("X-Siatka: tak\r\n"), std::string::npos);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  for (auto& raw : slow) EXPECT_EQ(status_of(raw->read_answer()), 200);
}

// More handlers block than the loop may have threads (80 clicks on a slow
// list): health is still answered, the handlers beyond the limit wait their
// turn and are answered once released, and the threads lent for the burst
// end afterwards.
TEST(web_server_test, health_answers_while_more_handlers_block_than_the_loop_has_threads) {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<std::size_t> started{0};
  auto app = std::make_shared<web::App>();
  app->add_quick_route({"GET"}, "/api/health",
                       [](const web::Request&, web::Response& res) { web::send_json(res, {{"ok", true}}); });
  app->add_route({"GET"}, "/wolno", [&](const web::Request&, web::Response& res) {
    ++started;
    std::unique_lock lock(mutex);
    released_cv.wait_for(lock, std::chrono::seconds(120), [&] { return released; });
    web::send_json(res, {{"ok", true}});
  });
  const auto release = [&] {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    released_cv.notify_all();
  };
  struct ReleaseAtTheEnd {
    std::function<void()> release;
    ~ReleaseAtTheEnd() { release(); }
  };
  TestServer server(app);
  const ReleaseAtTheEnd at_the_end{release};
  // Once it answers, its own threads (the loop's, the watchdog) all run.
  ASSERT_EQ(status_of(get(server.port(), "/api/health")), 200);
  const auto threads_before = thread_count();

  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 80; ++i) {
    slow.push_back(std::make_unique<Raw>(server.port(), 60));
    slow.back()->send("GET /wolno HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (started < web::detail::kHandlersAtOnce && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(started, web::detail::kHandlersAtOnce);
  // A generous bound: without a thread left for it, health waits as long
  // as the handlers block.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(status_of(get(server.port(), "/api/health", "", 20)), 200);
  EXPECT_EQ(started, web::detail::kHandlersAtOnce) << "the rest wait for a turn";

  release();
  for (auto& raw : slow) EXPECT_EQ(status_of(raw->read_answer()), 200);
  EXPECT_EQ(started, 80u);
  // Unused for kLentThreadIdle (10 s), the lent threads end.
  const auto idle_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (thread_count() > threads_before && std::chrono::steady_clock::now() < idle_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(thread_count(), threads_before);
}

TEST(web_server_test, oversized_body_is_refused_before_it_is_held) {
  TestServer server(marked_app());
  const long peak_before = peak_rss_kib();
  Raw raw(server.port());
  raw.send("POST /maly HTTP/1.1\r\nHost: " + server.host() + "\r\nContent-Length: 314572800\r\n\r\n");
  // The answer comes before the body, and the body sent anyway is dropped.
  const auto answer = raw.read_answer();
  EXPECT_EQ(status_of(answer), 413);
  EXPECT_EQ(body_of(answer),
            web::json({{"detail", "Przesłana treść jest za duża: ta funkcja przyjmuje najwyżej 64 KiB."}}));
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 64 && raw.send(chunk); ++i) {
  }
  EXPECT_LT(peak_rss_kib() - peak_before, 32 * 1024);
  // Within its limit the same route takes a body.
  Raw fits(server.port());
  fits.send("POST /maly HTTP/1.1\r\nHost: " + server.host() + "\r\nContent-Length: 65536\r\n\r\n" +
            std::string(65536, 'a'));
  EXPECT_EQ(status_of(fits.read_answer()), 200);
}

TEST(web_server_test, a_trickling_body_is_cut_off_once_it_falls_behind_the_least_rate) {
  web::ServerLimits limits;
  limits.body_grace = std::chrono::milliseconds(300);
  limits.min_body_rate = 200;  // bytes a second
  TestServer server(marked_app(), 0, limits);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: " + server.host() + "\r\nContent-Length: 1000\r\n\r\n";
  // 50 bytes every 50 ms (1,000 a second): past the grace period, and taken.
  {
    Raw raw(server.port());
    raw.send(head);
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      raw.send(std::string(50, 'a'));
    }
    EXPECT_EQ(body_of(raw.read_answer()), web::json({{"body", std::string(1000, 'a')}}));
  }
  // One byte every 20 ms (50 a second), each of which would restart a stall
  // timer: 408 through the error net once the grace period is over.
  Raw raw(server.port());
  raw.send(head);
  std::atomic<bool> answered{false};
  std::thread trickle([&] {
    for (int i = 0; i < 1000 && !answered && raw.send("a"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  const auto answer = raw.read_answer();
  answered = true;
  trickle.join();
  EXPECT_EQ(status_of(answer), 408);
  EXPECT_EQ(body_of(answer),
            web::json({{"detail", "Żądanie nie dotarło w całości na czas, więc połączenie zostało zamknięte."}}));
  EXPECT_NE(answer.find("X-Siatka: tak\r\n"), std::string::npos);
}

// With 1,024 descriptors (a usual soft limit) and 2,000 idle connections the
// health route still answers: the server raises its soft limit to the hard
// one, and idle connections give way to new ones. The server here keeps idle
// connections for a minute, so a server that made new ones wait for old ones
// to time out would leave health unanswered for that long.
TEST(web_server_test, idle_connections_past_the_descriptor_limit_hold_up_no_one) {
  int port_pipe[2];
  ASSERT_EQ(pipe(port_pipe), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(port_pipe[0]);
    rlimit low{256, 1024};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(2);
    web::ServerLimits patient;
    patient.head_timeout = patient.idle_timeout = std::chrono::minutes(1);
    web::HttpServer server(marked_app(), false, patient);
    const int port = server.bind("127.0.0.1", 0);
    if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(3);
    close(port_pipe[1]);
    server.serve();
    _exit(0);
  }
  close(port_pipe[1]);
  int port = 0;
  ASSERT_EQ(read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  close(port_pipe[0]);
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } stop{child};
  ASSERT_GT(port, 0);
  {
    std::ifstream limits("/proc/" + std::to_string(child) + "/limits");
    std::string line;
    std::string soft, hard;
    while (std::getline(limits, line))
      if (line.rfind("Max open files", 0) == 0) std::istringstream(line.substr(14)) >> soft >> hard;
    EXPECT_EQ(soft, "1024");
  }
  rlimit mine{};
  getrlimit(RLIMIT_NOFILE, &mine);
  mine.rlim_cur = mine.rlim_max;
  setrlimit(RLIMIT_NOFILE, &mine);
  ASSERT_GE(mine.rlim_cur, 2100u) << "this test needs 2,100 descriptors of its own";

  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 2000; ++i) idle.push_back(std::make_unique<Raw>(port));
  std::vector<std::chrono::steady_clock::duration> times;
  for (int i = 0; i < 50; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(status_of(get(port, "/api/health", "", 30)), 200);
    times.push_back(std::chrono::steady_clock::now() - start);
  }
  std::sort(times.begin(), times.end());
  // Taking in the 2,000 connections ahead of the first request takes a
  // sanitized build on a full 2-core machine a few seconds (4.3 s seen at a
  // load of 12); waiting for idle ones to time out would take 60.
  EXPECT_LT(times.back(), std::chrono::seconds(20));
  std::printf("health past 2,000 idle connections at 1,024 descriptors: slowest %.1f ms, median %.1f ms\n",
              std::chrono::duration<double, std::milli>(times.back()).count(),
              std::chrono::duration<double, std::milli>(times[times.size() / 2]).count());
}

TEST(web_server_test, host_and_origin_checks_on_loopback_and_on_all_interfaces) {
  struct Case {
    std::string method, host, origin;
    int on_loopback, on_all;
  } cases[] = {
      {"GET", "127.0.0.1:{p}", "", 200, 200},
      {"GET", "localhost:{p}", "", 200, 200},
      {"GET", "LocalHost:{p}", "", 200, 200},
      {"GET", "[::1]:{p}", "", 200, 200},
      // Any site's name may resolve here (DNS rebinding): on all interfaces
      // only IP addresses and this computer's own names are taken.
      {"GET", "evil.example:{p}", "", 403, 403},
      {"GET", "evil.example", "", 403, 403},
      // A name that only begins with one of this computer's is another name.
      {"GET", "localhost.evil.example:{p}", "", 403, 403},
      {"GET", "{host}.evil.example:{p}", "", 403, 403},
      {"GET", "{host}:{p}", "", 403, 200},
      {"GET", "192.168.1.5:{p}", "", 403, 200},
      {"GET", "[fe80::1]:{p}", "", 403, 200},
      {"GET", "[evil.example]:{p}", "", 403, 403},
      {"GET", "127.0.0.1:1", "", 403, 200},
      {"GET", "127.0.0.1", "", 403, 200},
      {"GET", "127.0.0.1:{p}", "http://evil.example", 200, 200},
      {"POST", "127.0.0.1:{p}", "http://127.0.0.1:{p}", 200, 200},
      {"POST", "localhost:{p}", "http://localhost:{p}", 200, 200},
      {"POST", "127.0.0.1:{p}", "", 200, 200},
      {"POST", "127.0.0.1:{p}", "http://evil.example", 403, 403},
      {"POST", "127.0.0.1:{p}", "null", 403, 403},
      {"POST", "127.0.0.1:{p}", "http://localhost:{p}", 403, 403},
      {"POST", "127.0.0.1:{p}", "https://127.0.0.1:{p}", 403, 403},
      {"POST", "192.168.1.5:{p}", "http://192.168.1.5:{p}", 403, 200},
      {"POST", "192.168.1.5:{p}", "http://evil.example", 403, 403},
      // Every method that changes state, not POST alone.
      {"PUT", "127.0.0.1:{p}", "http://evil.example", 403, 403},
      {"DELETE", "127.0.0.1:{p}", "http://evil.example", 403, 403},
      {"PUT", "127.0.0.1:{p}", "http://127.0.0.1:{p}", 200, 200},
      {"DELETE", "127.0.0.1:{p}", "http://127.0.0.1:{p}", 200, 200},
  };
  auto app = marked_app();
  app->add_route({"PUT", "DELETE"}, "/echo", [](const web::Request&, web::Response& res) { web::send_json(res, {}); });
  TestServer loopback(app);
  TestServer everywhere(app, 0, {}, "0.0.0.0");
  char computer[256] = {};
  gethostname(computer, sizeof computer - 1);
  for (const auto& c : cases) {
    for (const auto* server : {&loopback, &everywhere}) {
      const std::string port = std::to_string(server->port());
      auto fill = [&](std::string text) {
        if (auto at = text.find("{p}"); at != std::string::npos) text.replace(at, 3, port);
        if (auto at = text.find("{host}"); at != std::string::npos) text.replace(at, 6, computer);
        return text;
      };
      Raw raw(server->port());
      const bool post = c.method != "GET";
      raw.send(c.method + (post ? " /echo" : " /api/health") + " HTTP/1.1\r\nHost: " + fill(c.host) + "\r\n" +
               (c.origin.empty() ? "" : "Origin: " + fill(c.origin) + "\r\n") +
               (post ? "Content-Length: 2\r\n" : "") + "Connection: close\r\n\r\n" + (post ? "ab" : ""));
      const auto answer = raw.read_all();
      const int expected = server == &loopback ? c.on_loopback : c.on_all;
      SCOPED_TRACE(c.method + " " + fill(c.host) + " " + fill(c.origin) + (server == &loopback ? " loopback" : " all"));
      EXPECT_EQ(status_of(answer), expected);
      if (expected == 403) {
        const auto detail = body_of(answer).value("detail", "");
        EXPECT_EQ(detail.rfind("Odmowa dostępu: ", 0), 0u) << detail;
        EXPECT_NE(answer.find("X-Siatka: tak\r\n"), std::string::npos);
      }
    }
  }
  // Tools that speak HTTP/1.0 may leave Host out.
  Raw old(loopback.port());
  old.send("GET /api/health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(status_of(old.read_all()), 200);
}

TEST(web_server_test, file_route_writes_the_body_to_a_file_and_leaves_nothing_behind) {
  TempDir dir;
  const auto folder = dir / "przyjete";
  auto app = marked_app();
  app->add_file_route({"POST"}, "/plik", [folder] { return folder; }, 1 << 20,
                      [](const web::Request& req, web::Response& res) {
                        std::ifstream in(req.body_file, std::ios::binary);
                        std::string content((std::istreambuf_iterator<char>(in)), {});
                        web::send_json(res, {{"treść", content},
                                             {"pamięć", req.body.size()},
                                             {"plik", fs::is_regular_file(req.body_file)}});
                      });
  TestServer server(app);
  auto leftovers = [&] {
    std::error_code ec;
    return fs::exists(folder, ec) ? std::distance(fs::directory_iterator(folder), fs::directory_iterator{}) : 0;
  };
  const std::string head = "POST /plik HTTP/1.1\r\nHost: " + server.host() + "\r\n";
  {
    Raw raw(server.port());
    raw.send(head + "Content-Length: 5\r\n\r\nabcde");
    EXPECT_EQ(body_of(raw.read_answer()), web::json({{"treść", "abcde"}, {"pamięć", 0}, {"plik", true}}));
  }
  EXPECT_EQ(leftovers(), 0);
  {
    // An empty body is an empty file, not none.
    Raw raw(server.port());
    raw.send(head + "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(body_of(raw.read_answer()), web::json({{"treść", ""}, {"pamięć", 0}, {"plik", true}}));
  }
  EXPECT_EQ(leftovers(), 0);
  {
    Raw raw(server.port());
    raw.send(head + "Content-Length: 2000000\r\n\r\n");
    EXPECT_EQ(status_of(raw.read_answer()), 413);
  }
  {
    Raw raw(server.port());
    raw.send(head + "Content-Length: 100000\r\n\r\n" + std::string(50000, 'x'));
    // The partial file is there while the body arrives...
    for (int i = 0; i < 500 && leftovers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(leftovers(), 1);
  }
  // ...and gone once the client has left midway.
  for (int i = 0; i < 500 && leftovers() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(leftovers(), 0);
}

TEST(web_server_test, guard_refuses_before_the_body_is_read_and_may_serve_another_page) {
  TempDir dir;
  const auto folder = dir / "przyjete";
  auto app = marked_app();
  std::atomic<bool> handled = false;
  app->add_file_route({"POST"}, "/plik", [folder] { return folder; }, 1 << 20,
                      [&handled](const web::Request&, web::Response&) { handled = true; });
  app->add_route({"GET"}, "/inna", [](const web::Request& req, web::Response& res) { res.body = "inna " + req.path; });
  app->set_guard([](web::Request& req) {
    if (req.path == "/") req.path = "/inna";
    else if (req.header("X-Wpusc") != "tak") throw web::HttpError(401, "Nie wpuszczono.");
  });
  TestServer server(app);
  const std::string head = "POST /plik HTTP/1.1\r\nHost: " + server.host() + "\r\n";
  {
    // Refused on its head: the body is never written anywhere.
    Raw raw(server.port());
    raw.send(head + "Content-Length: 100000\r\n\r\n" + std::string(50000, 'x'));
    const auto answer = raw.read_answer();
    EXPECT_EQ(status_of(answer), 401);
    EXPECT_EQ(body_of(answer), web::json({{"detail", "Nie wpuszczono."}}));
    EXPECT_NE(answer.find("X-Siatka: tak"), std::string::npos) << answer;  // through the failure handlers
  }
  EXPECT_FALSE(handled);
  EXPECT_FALSE(fs::exists(folder));
  {
    Raw raw(server.port());
    raw.send(head + "X-Wpusc: tak\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(status_of(raw.read_answer()), 200);
  }
  EXPECT_TRUE(handled);
  auto client = server.client();
  const auto page = client->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "inna /inna");
}
