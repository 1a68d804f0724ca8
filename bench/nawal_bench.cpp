// Health under a burst of slow requests, and the memory the burst leaves
// behind. A server process of its own serves Arkadon's results over an output
// folder of 40,000 files, a route that blocks for 10 s, and health; then:
//   1. 80 requests that block at once (more than the loop may lend threads
//      for): health p50/p99/max on a new connection each, as the launcher's
//      probe and a second start ask;
//   2. 80 clients asking for the results list again and again for 10 s: the
//      same figures, and the lists answered;
//   3. the server's resident memory idle before, at its peak, and 60 s after
//      the burst (target: at most twice the idle figure).
// Usage: nawal_bench [seconds to wait after the burst, default 60]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app/pliki.hpp"
#include "kalvon_core/product.hpp"
#include "kalvon_core/store.hpp"
#include "kalvon_core/web.hpp"

namespace fs = std::filesystem;
namespace web = kalvon_core::web;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSlow = 80;
constexpr int kResults = 40'000;

// The server, in the child process; never returns.
[[noreturn]] void serve(const fs::path& data, int report_port) {
  setenv("ARKADON_DATA", data.c_str(), 1);
  kalvon_core::product::configure(kalvon_core::product::ARKADON, "bench", data.string());
  kalvon_core::store::init();
  auto app = std::make_shared<web::App>();
  app->add_quick_route({"GET"}, "/api/health",
                       [](const web::Request&, web::Response& res) { web::send_json(res, {{"ok", true}}); });
  app->add_route({"GET"}, "/wolno", [](const web::Request&, web::Response& res) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    web::send_json(res, {{"ok", true}});
  });
  arkadon::app::pliki::zarejestruj_trasy(*app, 1 << 20);
  web::HttpServer server(app, false);
  const int port = server.bind("127.0.0.1", 0);
  if (write(report_port, &port, sizeof port) != sizeof port || port <= 0) _exit(1);
  server.serve();
  _exit(0);
}

// A figure of /proc/<pid>/status ("VmRSS:", "Threads:").
long status_figure(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  return 0;
}
long rss_kib(pid_t pid) { return status_figure(pid, "VmRSS:"); }

struct Figures {
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  int failures = 0;
};

// Health on a new connection each, for `length`.
Figures measure_health(int port, Clock::duration length) {
  std::vector<double> took;
  Figures f;
  const auto end = Clock::now() + length;
  while (Clock::now() < end) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(false);
    client.set_read_timeout(30);
    const auto start = Clock::now();
    const auto res = client.Get("/api/health");
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!res || res->status != 200) ++f.failures;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::sort(took.begin(), took.end());
  const auto at = [&](double share) { return took[static_cast<std::size_t>(share * (took.size() - 1))]; };
  f.p50_ms = at(0.5);
  f.p99_ms = at(0.99);
  f.max_ms = took.back();
  return f;
}

void row(const char* label, const Figures& f) {
  std::printf("%-44s p50 %8.2f  p99 %8.2f  max %8.2f ms  failed %d  (target p99 <= 50 ms)\n", label, f.p50_ms,
              f.p99_ms, f.max_ms, f.failures);
}

}  // namespace

int main(int argc, char** argv) {
  const int after_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const fs::path data = fs::temp_directory_path() / ("nawal-bench-" + std::to_string(getpid()));
  fs::create_directories(data / "output");
  for (int i = 0; i < kResults; ++i) std::ofstream(data / "output" / ("wynik-" + std::to_string(i) + ".pdf")) << "%PDF";

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 1;
  const pid_t server = fork();
  if (server == 0) serve(data, pipe_fds[1]);
  int port = 0;
  if (read(pipe_fds[0], &port, sizeof port) != sizeof port || port <= 0) return 1;
  const auto end_server = [&] {
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    fs::remove_all(data);
  };

  measure_health(port, std::chrono::seconds(1));  // warm-up
  const long idle = rss_kib(server);
  long peak = idle;
  std::atomic<bool> burst{true};
  std::thread watch([&] {
    while (burst) {
      peak = std::max(peak, rss_kib(server));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  std::vector<std::thread> clients;
  for (int i = 0; i < kSlow; ++i)
    clients.emplace_back([port] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(120);
      client.Get("/wolno");
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto blocked = measure_health(port, std::chrono::seconds(8));
  for (auto& t : clients) t.join();
  clients.clear();

  std::atomic<bool> listing{true};
  std::atomic<int> lists{0}, list_failures{0};
  for (int i = 0; i < kSlow; ++i)
    clients.emplace_back([&, port] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(120);
      while (listing) {
        const auto res = client.Get("/api/wyniki");
        if (res && res->status == 200 && res->body.size() > kResults * 40) ++lists;
        else if (++list_failures == 1)
          std::printf("a list failed: %s\n", res ? std::to_string(res->status).c_str() : httplib::to_string(res.error()).c_str());
      }
    });
  const auto listed = measure_health(port, std::chrono::seconds(10));
  listing = false;
  for (auto& t : clients) t.join();
  burst = false;
  watch.join();

  std::this_thread::sleep_for(std::chrono::seconds(after_seconds));
  const long after = rss_kib(server);
  const long threads_after = status_figure(server, "Threads:");
  end_server();

  row("health while 80 handlers block for 10 s", blocked);
  row("health while 80 clients list 40,000 results", listed);
  std::printf("server threads %d s after the burst: %ld\n", after_seconds, threads_after);
  std::printf("results lists answered in 10 s: %d (failed %d)\n", lists.load(), list_failures.load());
  std::printf("server memory: idle %.1f MiB, peak %.1f MiB, %d s after %.1f MiB = %.2fx idle (target <= 2x)\n",
              idle / 1024.0, peak / 1024.0, after_seconds, after / 1024.0, idle > 0 ? double(after) / idle : 0.0);
  return blocked.failures + listed.failures + list_failures == 0 ? 0 : 1;
}
