// The native window on a virtual screen against bare_window, a bare GTK +
// WebKitGTK program that loads the same start page from a server of the same
// program:
// - the time from spawning each to the page painted in its window, both seen
//   the same way (the page's own area shows the page), each measured alone,
//   in alternating order, so that neither runs beside the other's start;
// - the idle memory of both while both run, so that the libraries they share
//   are split alike: PSS summed over each one's processes (UI, web and network
//   processes; the tool's server runs inside its own process);
// - the bridge's round trip from the page to C++ and back.
// With --dzien, a working day pressed into a few minutes instead: the window
// switches views, uploads, downloads and reloads, and its memory is followed.
// Usage: okno_bench <desktop> <bare_window> [runs]
//        okno_bench <desktop> <bare_window> --dzien [minutes, 10 by default]
// With KALVON_BENCH_ZRZUTY=<folder> it saves what it saw of both windows there (PNG).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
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
using namespace std::chrono_literals;
namespace web = kalvon_core::web;
using Image = kalvon_test::Xvfb::Image;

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
    const int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // Without a child there is no group to end: kill(-1) would reach every
    // process of the user.
    if (rc != 0 || pid_ <= 0) throw std::runtime_error("cannot start " + args[0]);
  }
  // Asked to end first, as a user's logout would, so that the tool's window
  // closes in order and its failure counter stays clear.
  ~Child() {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// One process of a tree: its name and proportional memory (PSS, KiB).
struct Process {
  std::string name;
  long kib = 0;
};

// `root` and all its descendants.
std::vector<Process> processes(pid_t root) {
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
  std::vector<Process> out;
  for (pid_t pid : family) {
    Process p;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), p.name);
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
      if (line.rfind("Pss:", 0) == 0) p.kib += std::stol(line.substr(4));
    out.push_back(p);
  }
  return out;
}

long memory_kib(pid_t root) {
  long total = 0;
  for (const auto& p : processes(root)) total += p.kib;
  return total;
}

std::string breakdown(pid_t root) {
  std::string out;
  for (const auto& p : processes(root))
    if (p.kib > 0) out += " " + p.name + " " + std::to_string(p.kib / 1024) + " MiB;";
  return out;
}

template <typename T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? T(-1) : values[values.size() / 2];
}

// The median of a few samples a second apart: a single one may catch a
// process in the middle of freeing or growing.
long settled_kib(pid_t root, int samples = 5) {
  std::vector<long> kib;
  for (int i = 0; i < samples; ++i) {
    if (i) std::this_thread::sleep_for(1s);
    kib.push_back(memory_kib(root));
  }
  return median(kib);
}

// An RGB PNG of `image`, for looking at what the benchmark saw.
void save_png(const Image& image, const std::string& path) {
  std::string raw;
  for (int y = 0; y < image.height; ++y) {
    raw += '\0';  // no filter
    for (int x = 0; x < image.width; ++x) {
      const auto p = image.pixels[static_cast<std::size_t>(y) * image.width + x];
      raw += {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
    }
  }
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6);
  packed.resize(size);
  const auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::ofstream out(path, std::ios::binary);
  const auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    out << be32(data.size()) << body
        << be32(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  };
  out << "\x89PNG\r\n\x1a\n";
  chunk("IHDR", be32(image.width) + be32(image.height) + std::string{8, 2, 0, 0, 0});
  chunk("IDAT", packed);
  chunk("IEND", "");
}

void save_if_asked(kalvon_test::Xvfb& screen, Window window, const std::string& name) {
  if (const char* folder = std::getenv("KALVON_BENCH_ZRZUTY"))
    save_png(screen.image(window), std::string(folder) + "/" + name + ".png");
}

// Milliseconds from spawning until the window titled `title` shows the page,
// seen the same way in both programs: more than 20 colours from the 100th row
// down. A blank view is one colour; the start page's first card and its text
// are many. The rows above are left out because the tool's menu bar sits
// there and on its own shows a few dozen colours (its anti-aliased text):
// counting the whole window sees the menu over a blank view, long before the
// page.
double painted_ms(kalvon_test::Xvfb& screen, const std::string& title, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, std::unique_ptr<Child>& child, Window* found = nullptr) {
  const auto start = Clock::now();
  child = std::make_unique<Child>(args, env);
  const auto window = screen.find(title, 60s);
  if (!window) return -1;
  if (found) *found = *window;
  while (screen.colours(*window, 100) <= 20) {
    if (Clock::now() - start > 60s) return -1;
    std::this_thread::sleep_for(5ms);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A program's own home (its settings, data and web storage stay there from
// one run to the next, as a user's do).
std::vector<std::string> home_env(const kalvon_test::TempDir& home) {
  return {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "xdg-data").string(),
          "XDG_CACHE_HOME=" + (home / "xdg-cache").string(), "XDG_CONFIG_HOME=" + (home / "xdg-config").string(),
          "PATH=/nonexistent:/usr/bin:/bin"};
}

std::vector<std::string> with(std::vector<std::string> env, const std::vector<std::string>& more) {
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// The tool in browser mode, whose page the bare window loads (and, in a
// working day, the window too).
struct PageServer {
  kalvon_test::TempDir home;
  int port = free_port();
  std::unique_ptr<Child> child;
  PageServer(const std::string& desktop) {
    child = std::make_unique<Child>(std::vector<std::string>{desktop},
                                    with(home_env(home), {"ARKADON_PORT=" + std::to_string(port), "ARKADON_NO_WINDOW=1"}));
    for (int i = 0; i < 400; ++i) {
      httplib::Client c("127.0.0.1", port);
      if (auto r = c.Get("/api/health"); r && r->status == 200) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

void timing_and_memory(const std::string& desktop, const std::string& bare, int runs) {
  PageServer page(desktop);
  kalvon_test::TempDir tool_home, bare_home;
  const auto tool_env = [&](const kalvon_test::Xvfb& screen) {
    return with(home_env(tool_home), {"DISPLAY=" + screen.display(), "ARKADON_NO_WINDOW=",
                                      "ARKADON_PORT=" + std::to_string(free_port())});
  };
  const auto bare_env = [&](const kalvon_test::Xvfb& screen) {
    return with(home_env(bare_home), {"DISPLAY=" + screen.display()});
  };

  // Each alone on its screen; the first round warms the caches of both.
  std::vector<double> ours, theirs;
  for (int i = 0; i <= runs; ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      kalvon_test::Xvfb screen;
      std::unique_ptr<Child> child;
      if ((turn + i) % 2 == 0) {
        const double ms = painted_ms(screen, "Arkadon", {desktop}, tool_env(screen), child);
        if (i > 0) ours.push_back(ms);
      } else {
        const double ms = painted_ms(screen, "Bare", {bare, page.address()}, bare_env(screen), child);
        if (i > 0) theirs.push_back(ms);
      }
    }
  }
  std::printf("start → page painted: tool %.0f ms, bare window %.0f ms (median of %d, alternating), ratio %.2f\n",
              median(ours), median(theirs), runs, median(ours) / median(theirs));

  // Both at once, each on a screen of its own so that neither covers the other.
  kalvon_test::Xvfb screen_a, screen_b;
  std::unique_ptr<Child> a, b;
  Window window_a = 0, window_b = 0;
  painted_ms(screen_a, "Arkadon", {desktop}, tool_env(screen_a), a, &window_a);
  painted_ms(screen_b, "Bare", {bare, page.address()}, bare_env(screen_b), b, &window_b);
  std::this_thread::sleep_for(20s);  // past the start's transient work in both
  const long ours_kib = settled_kib(a->pid());
  const long theirs_kib = settled_kib(b->pid());
  save_if_asked(screen_a, window_a, "okno");
  save_if_asked(screen_b, window_b, "goly");
  std::printf("idle memory (PSS of all processes): tool %ld KiB, bare window %ld KiB, ratio %.2f\n", ours_kib,
              theirs_kib, static_cast<double>(ours_kib) / static_cast<double>(theirs_kib));
  std::printf("  tool:%s\n  bare window:%s\n", breakdown(a->pid()).c_str(), breakdown(b->pid()).c_str());
}

void bridge_round_trip(const std::string& desktop) {
  // Measured by a page of a copy played by a test server (the window opens
  // on it after the copy says it has no window).
  kalvon_test::TempDir home;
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
    Child window({desktop}, with(home_env(home), {"ARKADON_PORT=" + std::to_string(copy.port()),
                                                  "ARKADON_NO_WINDOW=", "DISPLAY=" + screen.display()}));
    for (int i = 0; i < 600; ++i) {
      {
        std::lock_guard lock(mutex);
        if (!trips.empty()) break;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  std::lock_guard lock(mutex);
  std::printf("bridge round trip (app_info, page → C++ → page): median %.2f ms over %zu calls (target ≤ 2 ms)\n",
              median(trips), trips.size());
}

// What a day of work does in the window, played by the page itself: a step
// every 0.7 s switches to the next view; every fifth step drops a 1 MiB file
// on the window (the interface sends it as a dropped file), every fifth one
// after that downloads a file and removes the older ones, as a user clears
// the list; every fortieth step reloads the page. It runs while the
// benchmark says so (GET /__krok).
const char* const dzien_pracy = R"(<script>
(() => {
  let krok = Number(sessionStorage.getItem("krok") || 0);
  const widoki = () => Array.from(document.querySelectorAll("nav button"));
  async function wyslij() {
    widoki()[0].click();
    const plik = new File([new Uint8Array(1 << 20).fill(krok & 255)], "zlecenie-" + krok + ".pdf",
                          { type: "application/pdf" });
    const dane = new DataTransfer();
    dane.items.add(plik);
    document.dispatchEvent(new DragEvent("drop", { dataTransfer: dane, bubbles: true, cancelable: true }));
  }
  async function pobierz() {
    const pliki = (await (await fetch("/api/pliki")).json()).sort((a, b) => String(b.kiedy).localeCompare(a.kiedy));
    if (!pliki.length) return;
    await (await fetch("/api/pliki/" + encodeURIComponent(pliki[0].id))).arrayBuffer();
    for (const p of pliki.slice(2)) await fetch("/api/pliki/" + encodeURIComponent(p.id), { method: "DELETE" });
  }
  async function dalej() {
    const stan = await (await fetch("/__krok?n=" + krok)).json();
    if (!stan.dalej) return setTimeout(dalej, 700);
    krok += 1;
    sessionStorage.setItem("krok", String(krok));
    if (krok % 40 === 0) return location.reload();
    const przyciski = widoki();
    przyciski[krok % przyciski.length].click();
    if (krok % 10 === 0) await wyslij();
    if (krok % 10 === 5) await pobierz();
    setTimeout(dalej, 700);
  }
  setTimeout(dalej, 700);
})();
</script>)";

// A stand-in for a running copy in browser mode: the window of a second
// start opens on it (it has no window to bring forward), and it passes every
// request on to the real server, adding the day's work to the start page.
class DayProxy {
 public:
  DayProxy(int target, std::string konto) : target_(target), konto_(std::move(konto)) {
    server_.Get("/api/health", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(web::json{{"status", "ok"}, {"version", "2.10.0"}, {"product", "arkadon"}, {"konto", konto_}}.dump(),
                      "application/json");
    });
    server_.Post("/api/okno/pokaz", [](const httplib::Request&, httplib::Response& res) {
      res.status = 409;
      res.set_content(R"({"ok": false, "powod": "brak okna"})", "application/json");
    });
    server_.Get("/__krok", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.has_param("n")) steps_ = std::atol(req.get_param_value("n").c_str());
      res.set_content(dalej_ ? R"({"dalej": true})" : R"({"dalej": false})", "application/json");
    });
    const auto pass = [this](const httplib::Request& req, httplib::Response& res) { forward(req, res); };
    server_.Get(".*", pass);
    server_.Post(".*", pass);
    server_.Delete(".*", pass);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~DayProxy() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  void run(bool dalej) { dalej_ = dalej; }
  std::string counts() const {
    return std::to_string(steps_) + " steps: " + std::to_string(pages_) + " page loads, " + std::to_string(uploads_) +
           " uploads, " + std::to_string(downloads_) + " downloads";
  }

 private:
  void forward(const httplib::Request& req, httplib::Response& res) {
    httplib::Client client("127.0.0.1", target_);
    client.set_read_timeout(60);
    httplib::Headers headers;
    for (const auto& [name, value] : req.headers)
      if (name == "Content-Type" || name == "Accept") headers.emplace(name, value);
    std::string target = req.path;
    if (!req.params.empty()) {
      target += "?";
      for (const auto& [name, value] : req.params)
        target += httplib::detail::encode_query_param(name) + "=" + httplib::detail::encode_query_param(value) + "&";
      target.pop_back();
    }
    const auto type = req.get_header_value("Content-Type");
    httplib::Result answer = req.method == "GET"    ? client.Get(target, headers)
                             : req.method == "POST" ? client.Post(target, headers, req.body, type)
                                                    : client.Delete(target, headers);
    if (!answer) {
      res.status = 502;
      return;
    }
    res.status = answer->status;
    for (const auto& [name, value] : answer->headers)
      if (name == "Content-Type" || name == "Content-Disposition") res.set_header(name, value);
    res.body = answer->body;
    if (req.method == "GET" && req.path == "/") {
      ++pages_;
      const auto end = res.body.rfind("</body>");
      if (end != std::string::npos) res.body.insert(end, dzien_pracy);
    } else if (req.method == "POST" && req.path == "/api/pliki") {
      ++uploads_;
    } else if (req.method == "GET" && req.path.rfind("/api/pliki/", 0) == 0) {
      ++downloads_;
    }
  }

  int target_;
  std::string konto_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> dalej_ = false;
  std::atomic<long> steps_ = 0, pages_ = 0, uploads_ = 0, downloads_ = 0;
};

void working_day(const std::string& desktop, int minutes) {
  PageServer page(desktop);
  kalvon_test::TempDir home;
  DayProxy proxy(page.port,
                 kalvon_core::product::znak_konta_dla(kalvon_core::platform::login_name(), home.path().string()));
  kalvon_test::Xvfb screen;
  std::unique_ptr<Child> window;
  Window shown = 0;
  if (painted_ms(screen, "Arkadon", {desktop},
                 with(home_env(home), {"DISPLAY=" + screen.display(), "ARKADON_NO_WINDOW=",
                                       "ARKADON_PORT=" + std::to_string(proxy.port())}),
                 window, &shown) < 0) {
    std::printf("the window did not show its page\n");
    return;
  }
  std::this_thread::sleep_for(10s);
  const long start = settled_kib(window->pid());
  std::printf("working day of %d min: window at the start %ld KiB (%s)\n", minutes, start,
              breakdown(window->pid()).c_str());
  std::fflush(stdout);
  proxy.run(true);
  long highest = start, first_minute = 0;
  const auto end = Clock::now() + std::chrono::minutes(minutes);
  for (int minute = 1; Clock::now() < end; ++minute) {
    std::this_thread::sleep_until(std::min(end, Clock::now() + 60s));
    const long now = memory_kib(window->pid());
    highest = std::max(highest, now);
    if (minute == 1) first_minute = now;
    std::printf("  %2d min: %ld KiB (%.2f×), %s\n", minute, now, static_cast<double>(now) / start,
                proxy.counts().c_str());
    std::fflush(stdout);
  }
  proxy.run(false);
  std::this_thread::sleep_for(10s);  // the last step ends; the page is idle again
  save_if_asked(screen, shown, "dzien");
  const long last = settled_kib(window->pid());
  std::printf("after the day: window %ld KiB, %.2f× of the start (target ≤ 1.10), highest %.2f×; %s\n  %s\n", last,
              static_cast<double>(last) / start, static_cast<double>(highest) / start, proxy.counts().c_str(),
              breakdown(window->pid()).c_str());
  // The first minute shows every view and sends and fetches the first files,
  // which the engine sets itself up for once; growth after it is what a
  // longer day would add.
  if (first_minute > 0)
    std::printf("after the day against its first minute: %.2f×\n", static_cast<double>(last) / first_minute);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <desktop> <bare_window> [runs | --dzien [minutes]]\n", argv[0]);
    return 2;
  }
  const std::string desktop = argv[1];
  const std::string bare = argv[2];
  if (argc > 3 && std::string(argv[3]) == "--dzien") {
    working_day(desktop, argc > 4 ? std::stoi(argv[4]) : 10);
    return 0;
  }
  timing_and_memory(desktop, bare, argc > 3 ? std::stoi(argv[3]) : 5);
  bridge_round_trip(desktop);
  return 0;
}
