// Health answers while handlers block: the server's own figure with no
// handler blocked against the same server while 16 handlers block for 10 s
// each (sixteen clicks on a slow operation). Each health request comes on
// a new connection, as the launcher's probe and a second start send it.
// Usage: wolne_bench [requests per phase, default 2000]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "kalvon_core/web.hpp"

namespace web = kalvon_core::web;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double p50_ms, p99_ms, max_ms;
  int failures;
};

Figures measure_health(int port, int requests) {
  std::vector<double> took;
  int failures = 0;
  for (int i = 0; i < requests; ++i) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(false);
    const auto start = Clock::now();
    const auto res = client.Get("/api/health");
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!res || res->status != 200) ++failures;
  }
  std::sort(took.begin(), took.end());
  const auto at = [&](double share) { return took[static_cast<std::size_t>(share * (took.size() - 1))]; };
  return {at(0.5), at(0.99), took.back(), failures};
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;

  auto app = std::make_shared<web::App>();
  app->add_route({"GET"}, "/api/health", [](const web::Request&, web::Response& res) {
    web::send_json(res, {{"ok", true}});
  });
  app->add_route({"GET"}, "/wolno", [&](const web::Request&, web::Response& res) {
    std::unique_lock lock(mutex);
    released_cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    web::send_json(res, {{"ok", true}});
  });
  web::HttpServer server(app, false);
  const int port = server.bind("127.0.0.1", 0);
  if (port <= 0) return 1;
  std::thread serving([&] { server.serve(); });

  measure_health(port, 100);  // warm-up
  const auto idle = measure_health(port, requests);

  std::vector<std::thread> slow;
  for (int i = 0; i < 16; ++i)
    slow.emplace_back([port] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(20);
      client.Get("/wolno");
    });
  // Until every slow request is inside its handler and the loop has
  // lent threads for them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  const auto blocked = measure_health(port, requests);
  const auto phase = std::chrono::duration<double>(Clock::now() - start).count();

  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  for (auto& t : slow) t.join();
  server.stop();
  serving.join();

  std::printf("%-40s %10s %12s\n", "health on a new connection", "idle", "16 blocked");
  const auto row = [](const char* label, double a, double b, const char* target) {
    std::printf("%-40s %10.2f %12.2f ms  %5.2fx  (target %s)\n", label, a, b, a > 0 ? b / a : 0, target);
  };
  row("p50", idle.p50_ms, blocked.p50_ms, "");
  row("p99", idle.p99_ms, blocked.p99_ms, "16 blocked <= 50 ms");
  row("max", idle.max_ms, blocked.max_ms, "");
  std::printf("failed requests: %d idle, %d blocked; the blocked phase took %.1f s (the handlers block 10 s)\n",
              idle.failures, blocked.failures, phase);
  return idle.failures + blocked.failures == 0 ? 0 : 1;
}
