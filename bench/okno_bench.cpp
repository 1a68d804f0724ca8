// The native window on a virtual screen: time from spawning the program to
// its start page painted, against bare_window (a bare GTK + WebKitGTK program)
// loading the same page from the same server; the bridge's round trip from
// the page to C++ and back; and the idle memory of both, their web
// processes included.
// Usage: okno_bench <desktop program> <bare_window program> [runs]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kalvon_core/product.hpp"
#include "kalvon_core/web.hpp"
#include "platform/platform.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/xvfb.hpp"  // last: Xlib defines macros such as None and Bool

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace web = kalvon_core::web;

int free_port() {
  kalvon_test::TestServer probe(std::make_shared<web::App>());
  return probe.port();
}

// A child process, ended with everything it started when the run ends.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    // This process's environment with `extra_env` in place of its own values.
    std::map<std::string, std::string> values;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      values[entry.substr(0, entry.find('='))] = entry;
    }
    for (const auto& entry : extra_env) values[entry.substr(0, entry.find('='))] = entry;
    std::vector<std::string> env;
    for (const auto& [name, entry] : values) env.push_back(entry);
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    auto copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group, so all of it ends together
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // Asked to end first, as a user's logout would, so that the tool's window
  // closes in order and its failure counter stays clear.
  ~Child() {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Proportional memory (PSS, KiB) of `pid` and all its descendants.
long memory_kib(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state;
      pid_t parent;
      rest >> state >> parent;
      parents.emplace_back(pid, parent);
    }
    closedir(proc);
  }
  std::vector<pid_t> family{root};
  for (std::size_t i = 0; i < family.size(); ++i)
    for (const auto& [pid, parent] : parents)
      if (parent == family[i]) family.push_back(pid);
  long total = 0;
  for (pid_t pid : family) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
      if (line.rfind("Pss:", 0) == 0) total += std::stol(line.substr(4));
  }
  return total;
}

// Milliseconds from spawning until the window titled `title` shows the page.
double painted_ms(kalvon_test::Xvfb& screen, const std::string& title, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, std::unique_ptr<Child>& child) {
  const auto start = Clock::now();
  child = std::make_unique<Child>(args, env);
  const auto window = screen.find(title, std::chrono::seconds(60));
  if (!window) return -1;
  while (screen.colours(*window) <= 20) {
    if (Clock::now() - start > std::chrono::seconds(60)) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <desktop> <bare_window> [runs]\n", argv[0]);
    return 2;
  }
  const std::string desktop = argv[1];
  const std::string bare = argv[2];
  const int runs = argc > 3 ? std::stoi(argv[3]) : 5;
  kalvon_test::TempDir home;
  const std::vector<std::string> base_env{"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "xdg").string(),
                                          "PATH=/nonexistent:/usr/bin:/bin"};

  // The server both windows load from: the tool itself in browser mode.
  const int port = free_port();
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto env = base_env;
  env.push_back("ARKADON_PORT=" + std::to_string(port));
  Child server({desktop}, [&] {
    auto e = env;
    e.push_back("ARKADON_NO_WINDOW=1");
    return e;
  }());
  for (int i = 0; i < 400; ++i) {
    httplib::Client c("127.0.0.1", port);
    if (auto r = c.Get("/api/health"); r && r->status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  std::vector<double> ours, theirs;
  long ours_kib = 0, theirs_kib = 0;
  for (int i = 0; i <= runs; ++i) {
    // Each on a screen of its own, so neither window covers the other.
    kalvon_test::Xvfb screen_a, screen_b;
    std::unique_ptr<Child> a, b;
    auto env_a = env;
    env_a.push_back("DISPLAY=" + screen_a.display());
    env_a.push_back("ARKADON_NO_WINDOW=");
    const double t_ours = painted_ms(screen_a, "Arkadon", {desktop}, env_a, a);
    const double t_bare = painted_ms(screen_b, "Bare", {bare, address}, {"DISPLAY=" + screen_b.display()}, b);
    if (i == 0) continue;  // the first run warms the caches of both
    ours.push_back(t_ours);
    theirs.push_back(t_bare);
    if (i == runs) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      ours_kib = memory_kib(a->pid());
      theirs_kib = memory_kib(b->pid());
    }
  }
  std::printf("start → page painted: tool %.0f ms, bare window %.0f ms (median of %d), ratio %.2f\n", median(ours),
              median(theirs), runs, median(ours) / median(theirs));
  std::printf("idle memory (PSS, with web processes): tool %ld KiB, bare window %ld KiB, ratio %.2f\n", ours_kib,
              theirs_kib, static_cast<double>(ours_kib) / static_cast<double>(theirs_kib));

  // The bridge's round trip, measured by a page of a copy played by a test
  // server (the window opens on it after the copy says it has no window).
  std::mutex mutex;
  std::vector<double> trips;
  auto app = std::make_shared<web::App>();
  const std::string konto =
      kalvon_core::product::znak_konta_dla(kalvon_core::platform::login_name(), home.path().string());
  app->add_route({"GET"}, "/api/health", [konto](const web::Request&, web::Response& res) {
    web::send_json(res, {{"version", "2.10.0"}, {"konto", konto}});
  });
  app->add_route({"POST"}, "/api/okno/pokaz", [](const web::Request&, web::Response& res) {
    web::send_json(res, {{"ok", false}, {"powod", "brak okna"}}, 409);
  });
  app->add_route({"GET"}, "/", [](const web::Request&, web::Response& res) {
    res.content_type = "text/html; charset=utf-8";
    res.body = R"(<!doctype html><meta charset="utf-8"><title>Most</title><script>
      (async () => {
        const czasy = [];
        for (let i = 0; i < 220; ++i) {
          const t = performance.now();
          await window.kalvon.api.app_info();
          if (i >= 20) czasy.push(performance.now() - t);
        }
        await fetch("/czasy", {method: "POST", body: JSON.stringify(czasy)});
      })();
    </script>)";
  });
  app->add_route({"POST"}, "/czasy", [&](const web::Request& req, web::Response& res) {
    std::lock_guard lock(mutex);
    trips = web::json::parse(req.body).get<std::vector<double>>();
    web::send_json(res, {{"ok", true}});
  });
  kalvon_test::TestServer copy(app);
  {
    kalvon_test::Xvfb screen;
    auto env_c = base_env;
    env_c.push_back("ARKADON_PORT=" + std::to_string(copy.port()));
    env_c.push_back("ARKADON_NO_WINDOW=");
    env_c.push_back("DISPLAY=" + screen.display());
    Child window({desktop}, env_c);
    for (int i = 0; i < 600; ++i) {
      {
        std::lock_guard lock(mutex);
        if (!trips.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::lock_guard lock(mutex);
  std::printf("bridge round trip (app_info, page → C++ → page): median %.2f ms over %zu calls (target ≤ 2 ms)\n",
              median(trips), trips.size());
  return 0;
}
