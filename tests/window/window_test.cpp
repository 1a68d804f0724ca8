// The real program with its native window on a virtual screen: the start
// page shown, the bridge called by a page, a save dialog answered as a user
// would, the hand-off between two starts, the failure counter across killed
// runs, an orderly close, browser mode without the window module, and the
// window opening where it was closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kalvon_core/web.hpp"
#include "support/e2e.hpp"
#include "support/test_server.hpp"
#include "support/xvfb.hpp"  // last: Xlib defines macros such as None and Bool

namespace fs = std::filesystem;
namespace web = kalvon_core::web;
using kalvon_test::Home;
using kalvon_test::Program;
using kalvon_test::TestServer;
using kalvon_test::Xvfb;
using namespace std::chrono_literals;

namespace {

std::string port_text(int port) { return std::to_string(port); }

// The environment of a windowed run on `screen`: the window allowed, and the
// leak check off (the toolkit keeps its caches until the process ends).
std::map<std::string, std::string> windowed(const Xvfb& screen, int port) {
  return {{"ARKADON_NO_WINDOW", ""}, {"DISPLAY", screen.display()}, {"ARKADON_PORT", port_text(port)},
          {"ASAN_OPTIONS", "detect_leaks=0"}};
}

fs::path counter(const Home& home) { return home.support_dir() / "okno-natywne.stan"; }

std::optional<std::string> counter_content(const Home& home) {
  if (!fs::exists(counter(home))) return std::nullopt;
  return kalvon_test::read_text(counter(home));
}

template <typename Test>
bool eventually(Test test, std::chrono::milliseconds wait = 60s) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (!test()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

TEST(window_test, start_page_is_shown_and_closing_the_window_ends_cleanly) {
  Xvfb screen;
  Home home;
  const int port = kalvon_test::free_port();
  Program run(home, windowed(screen, port));

  const auto window = screen.find("Arkadon");
  ASSERT_TRUE(window) << run.output();
  EXPECT_TRUE(eventually([&] { return counter_content(home) == "2.10.0|1"; }));
  // The page has painted when the view shows more than a few colours: a
  // blank view has one. The menu bar is left out (the rows above the 100th),
  // as its anti-aliased text alone shows dozens.
  EXPECT_TRUE(eventually([&] { return screen.colours(*window, 100) > 20; })) << screen.colours(*window, 100);
  EXPECT_TRUE(home.opened().empty());

  screen.close(*window);
  EXPECT_EQ(run.wait_exit(60s), 0) << run.output();
  EXPECT_FALSE(counter_content(home));
  EXPECT_EQ(kalvon_test::read_text(home.log_file()).find("nie wystartował"), std::string::npos);
}

// A running copy in browser mode, played by a test server: the second start
// finds no window to bring forward and opens its own on the copy's server,
// where a page of the test calls the bridge.
struct CopyInBrowserMode {
  std::mutex mutex;
  std::vector<web::json> results;
  std::deque<web::json> steps;  // what the page does next, when it asks GET /krok
  int show_requests = 0;
  std::string file_body = "zawartość pliku\n";
  std::unique_ptr<TestServer> server;

  // `page` is the start page of the copy's server.
  CopyInBrowserMode(const Home& home, std::string page) {
    auto app = std::make_shared<web::App>();
    app->add_route({"GET"}, "/api/health", [konto = home.konto()](const web::Request&, web::Response& res) {
      web::send_json(res, {{"status", "ok"}, {"version", "2.10.0"}, {"product", "arkadon"}, {"konto", konto}});
    });
    app->add_route({"POST"}, "/api/okno/pokaz", [this](const web::Request&, web::Response& res) {
      std::lock_guard lock(mutex);
      ++show_requests;
      web::send_json(res, {{"ok", false}, {"powod", "brak okna"}}, 409);
    });
    app->add_route({"GET"}, "/", [page](const web::Request&, web::Response& res) {
      res.content_type = "text/html; charset=utf-8";
      res.body = page;
    });
    app->add_route({"GET"}, "/plik", [this](const web::Request&, web::Response& res) {
      res.content_type = "text/plain";
      res.headers.emplace("Content-Disposition", "attachment; filename=\"raport.txt\"");
      res.body = file_body;
    });
    app->add_route({"GET"}, "/krok", [this](const web::Request&, web::Response& res) {
      std::lock_guard lock(mutex);
      web::send_json(res, steps.empty() ? web::json{{"czekaj", true}} : steps.front());
      if (!steps.empty()) steps.pop_front();
    });
    app->add_route({"POST"}, "/wynik", [this](const web::Request& req, web::Response& res) {
      std::lock_guard lock(mutex);
      results.push_back(web::json::parse(req.body));
      web::send_json(res, {{"ok", true}});
    });
    server = std::make_unique<TestServer>(app);
  }
  void step(web::json what) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(what));
  }
  std::optional<web::json> result(std::size_t i) {
    std::lock_guard lock(mutex);
    return i < results.size() ? std::optional(results[i]) : std::nullopt;
  }
};

// A page of the tool that reports what the bridge gave it to POST /wynik.
const char* const strona_mostu = R"(<!doctype html><meta charset="utf-8"><title>Próba</title><body><h1>Próba mostu</h1><script>
  const wynik = (w) => fetch("/wynik", {method: "POST", body: JSON.stringify(w)});
  (async () => {
    const info = await window.kalvon.api.app_info();
    await wynik({info: info, klucze: Object.keys(info)});
    try { await wynik({zapisano: await window.kalvon.api.save_url("/plik")}); }
    catch (e) { await wynik({blad: e.message}); }
  })();
</script>)";

TEST(window_test, page_calls_the_bridge_and_saves_through_a_real_save_dialog) {
  Xvfb screen;
  Home home;
  CopyInBrowserMode copy(home, strona_mostu);
  Program run(home, windowed(screen, copy.server->port()));

  ASSERT_TRUE(screen.find("Arkadon")) << run.output();
  EXPECT_EQ(copy.show_requests, 1);

  ASSERT_TRUE(eventually([&] { return copy.result(0).has_value(); })) << run.output();
  const auto info = copy.result(0)->at("info");
  EXPECT_EQ(info.at("product"), "arkadon");
  EXPECT_EQ(info.at("desktop"), true);
  EXPECT_EQ(info.at("version"), "2.10.0");
  EXPECT_EQ(copy.result(0)->at("klucze"),
            (web::json{"version", "data_dir", "platform", "desktop", "product", "name"}));

  const auto dialog = screen.find("Zapisz plik");
  ASSERT_TRUE(dialog) << run.output();
  const fs::path target = home.path() / "zapisany.txt";
  ASSERT_TRUE(screen.xdotool({"windowfocus", "--sync", std::to_string(*dialog)}));
  ASSERT_TRUE(screen.xdotool({"key", "--clearmodifiers", "ctrl+a"}));
  ASSERT_TRUE(screen.xdotool({"type", "--delay", "20", target.string()}));
  ASSERT_TRUE(screen.xdotool({"key", "Return"}));

  ASSERT_TRUE(eventually([&] { return copy.result(1).has_value(); })) << run.output();
  EXPECT_EQ(*copy.result(1), (web::json{{"zapisano", target.string()}}));
  EXPECT_EQ(kalvon_test::read_text(target), copy.file_body);
}

// A page that tries what it may not: frames of its own that post to the
// window's channel directly, then, one step at a time, links and a new
// window (opened by a click of the user) with addresses that are neither web
// nor mail addresses, and last one web link, which the browser opens.
const char* const strona_obca = R"(<!doctype html><meta charset="utf-8"><title>Próba</title>
<style>#cel { position: fixed; inset: 0; display: block; background: #c33; }</style><body><script>
  const wynik = (w) => fetch("/wynik", {method: "POST", body: JSON.stringify(w)});
  const ramka = `<script>
    (async () => {
      let w;
      try {
        w = "odpowiedź: " + JSON.stringify(await window.webkit.messageHandlers.kalvon.postMessage(
          JSON.stringify({method: "reveal", args: ["/tmp"]})));
      } catch (e) { w = "odmowa: " + e; }
      parent.postMessage(w, "*");
    })();
  <\/script>`;
  async function kroki() {
    for (;;) {
      const krok = await (await fetch("/krok")).json();
      if (krok.czekaj) { await new Promise((r) => setTimeout(r, 100)); continue; }
      const a = document.createElement("a");
      a.href = krok.adres;
      if (krok.dla_uzytkownika) {
        // A link over the whole page, for the user to click.
        a.id = "cel";
        a.target = "_blank";
        document.body.append(a);
        continue;
      }
      document.body.append(a);
      a.click();
    }
  }
  const z_ramek = [];
  window.addEventListener("message", async (e) => {
    z_ramek.push(String(e.data));
    if (z_ramek.length === 2) await wynik({ramki: z_ramek});
  });
  const przez_data = document.createElement("iframe");
  przez_data.src = "data:text/html," + encodeURIComponent(ramka);
  const przez_srcdoc = document.createElement("iframe");
  przez_srcdoc.srcdoc = ramka;
  document.body.append(przez_data, przez_srcdoc);
  kroki();
</script>)";

TEST(window_test, a_page_reaches_neither_the_bridge_from_frames_nor_the_opener_with_other_schemes) {
  Xvfb screen;
  Home home;
  CopyInBrowserMode copy(home, strona_obca);
  Program run(home, windowed(screen, copy.server->port()));
  const auto window = screen.find("Arkadon");
  ASSERT_TRUE(window) << run.output();
  const auto in_log = [&](const std::string& text) {
    const std::string log = kalvon_test::read_text(home.log_file());
    std::size_t found = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
    return found;
  };
  const auto logged = [&](const std::string& text, std::size_t times = 1) {
    return eventually([&] { return in_log(text) >= times; }, 30s);
  };

  ASSERT_TRUE(eventually([&] { return copy.result(0).has_value(); })) << run.output();
  const auto ramki = copy.result(0)->at("ramki");
  for (const auto& answer : ramki)
    EXPECT_EQ(answer.get<std::string>().find("true"), std::string::npos) << answer;
  EXPECT_TRUE(logged("próbowała użyć funkcji okna — odmówiono", 2));

  copy.step({{"adres", "x-custom-scheme://run?x=1"}});
  EXPECT_TRUE(logged("„x-custom-scheme:”"));
  copy.step({{"adres", "smb://host/share"}});
  EXPECT_TRUE(logged("„smb:”"));
  copy.step({{"adres", "x-custom-scheme://nowe-okno"}, {"dla_uzytkownika", true}});
  // Clicked until the link is there and the click has reached it.
  EXPECT_TRUE(eventually([&] {
    screen.xdotool({"mousemove", "--window", std::to_string(*window), "600", "500", "click", "1"});
    return in_log("„x-custom-scheme:”") >= 2;
  }, 30s));
  copy.step({{"adres", "https://example.invalid/pomoc"}});
  ASSERT_TRUE(home.wait_opened(1, 60s)) << run.output();
  EXPECT_EQ(home.opened(), (std::vector<std::string>{"https://example.invalid/pomoc"}));

  screen.close(*window);
  EXPECT_EQ(run.wait_exit(60s), 0) << run.output();
}

TEST(window_test, second_start_brings_the_first_window_forward_and_ends) {
  Xvfb screen;
  Home home;
  const int port = kalvon_test::free_port();
  Program first(home, windowed(screen, port));
  ASSERT_TRUE(screen.find("Arkadon")) << first.output();

  Program second(home, windowed(screen, port));
  EXPECT_EQ(second.wait_exit(60s), 0) << second.output();
  EXPECT_NE(kalvon_test::read_text(home.log_file())
                .find("Arkadon już działa (port " + port_text(port) +
                      ") — pokazano jego okno zamiast otwierać drugie."),
            std::string::npos);
  EXPECT_FALSE(first.wait_exit(1s));  // the first still runs

  // Asked to end (Ctrl+C, logging out), the window closes in order.
  first.interrupt();
  EXPECT_EQ(first.wait_exit(60s), 0) << first.output();
  EXPECT_FALSE(counter_content(home));
}

TEST(window_test, two_kills_inside_the_window_send_the_third_start_to_the_browser) {
  Xvfb screen;
  Home home;
  for (const char* count : {"2.10.0|1", "2.10.0|2"}) {
    Program run(home, windowed(screen, kalvon_test::free_port()));
    ASSERT_TRUE(screen.find("Arkadon")) << run.output();
    ASSERT_TRUE(eventually([&] { return counter_content(home) == count; })) << counter_content(home).value_or("");
    run.kill_now();
    ASSERT_TRUE(eventually([&] { return !screen.find("Arkadon", 0ms); }));
  }

  const int port = kalvon_test::free_port();
  Program third(home, windowed(screen, port));
  ASSERT_TRUE(home.wait_opened(1, 60s)) << third.output();
  EXPECT_EQ(home.opened(), (std::vector<std::string>{"http://127.0.0.1:" + port_text(port)}));
  EXPECT_NE(kalvon_test::read_text(home.log_file())
                .find("Okno natywne 2 razy z rzędu przerwało pracę na tym komputerze – otwieram program w "
                      "przeglądarce. Żeby spróbować ponownie, skasuj plik: " +
                      counter(home).string()),
            std::string::npos);
  EXPECT_FALSE(screen.find("Arkadon", 2s));
  EXPECT_EQ(third.stop(), 0) << third.output();
  EXPECT_EQ(counter_content(home), "2.10.0|2");  // browser mode leaves it as it is
}

TEST(window_test, without_the_window_module_the_program_uses_the_browser) {
  Xvfb screen;
  Home home;
  // The program alone in a folder of its own: no module beside it.
  const fs::path alone = home.path() / "bez-modulu" / "desktop";
  fs::create_directories(alone.parent_path());
  fs::copy_file(KALVON_DESKTOP_BIN, alone);
  fs::permissions(alone, fs::perms::owner_all);
  const int port = kalvon_test::free_port();
  Program run(home, windowed(screen, port), alone.string());

  ASSERT_TRUE(home.wait_opened(1, 60s)) << run.output();
  EXPECT_EQ(home.opened(), (std::vector<std::string>{"http://127.0.0.1:" + port_text(port)}));
  EXPECT_FALSE(counter_content(home));
  EXPECT_EQ(run.stop(), 0) << run.output();
}

TEST(window_test, ctrl_q_quits_and_the_window_opens_where_it_was_closed_unless_that_is_off_every_screen) {
  Xvfb screen;
  Home home;
  const int port = kalvon_test::free_port();
  const fs::path place = home.support_dir() / "okno-miejsce.json";
  const auto run_once = [&](const std::function<void(Window)>& with_window) {
    Program run(home, windowed(screen, port));
    const auto window = screen.find("Arkadon");
    ASSERT_TRUE(window) << run.output();
    with_window(*window);
    screen.close(*window);  // nothing when the window has gone already
    EXPECT_EQ(run.wait_exit(60s), 0) << run.output();
  };
  using Geometry = std::array<int, 4>;
  run_once([&](Window window) {
    EXPECT_TRUE(eventually([&] { return screen.geometry(window)[2] == 1500; })) << screen.geometry(window)[2];
    const std::string id = std::to_string(window);
    ASSERT_TRUE(screen.xdotool({"windowsize", "--sync", id, "1200", "800"}));
    ASSERT_TRUE(screen.xdotool({"windowmove", "--sync", id, "240", "130"}));
    EXPECT_TRUE(eventually([&] { return screen.geometry(window) == Geometry{240, 130, 1200, 800}; }));
    // Quit from the keyboard, as the menu's entry shows.
    ASSERT_TRUE(screen.xdotool({"windowfocus", "--sync", id}));
    ASSERT_TRUE(screen.xdotool({"key", "--clearmodifiers", "ctrl+q"}));
    EXPECT_TRUE(eventually([&] { return !screen.find("Arkadon", 0ms); }));
  });
  EXPECT_EQ(web::json::parse(kalvon_test::read_text(place)),
            (web::json{{"x", 240}, {"y", 130}, {"szerokosc", 1200}, {"wysokosc", 800}, {"zmaksymalizowane", false}}));
  run_once([&](Window window) {
    EXPECT_TRUE(eventually([&] { return screen.geometry(window) == Geometry{240, 130, 1200, 800}; }))
        << fmt::format("{}", fmt::join(screen.geometry(window), " "));
  });

  // A place on a monitor that is gone, and a damaged file: the default size.
  for (const std::string saved : {R"({"x": 2400, "y": 1300, "szerokosc": 1200, "wysokosc": 800, "zmaksymalizowane": false})",
                                  R"({"x": 10, "y": "dwa"})"}) {
    std::ofstream(place) << saved;
    run_once([&](Window window) {
      EXPECT_TRUE(eventually([&] {
        const auto g = screen.geometry(window);
        return g[2] == 1500 && g[3] == 950 && g[0] < 1920 && g[1] < 1080;
      })) << saved << ": " << fmt::format("{}", fmt::join(screen.geometry(window), " "));
    });
  }
}

// This screen has no window manager to maximize a window, so the test reads
// the state the window asks its manager for (_NET_WM_STATE).
TEST(window_test, a_window_closed_maximized_opens_maximized_and_keeps_the_place_it_came_from) {
  Xvfb screen;
  Home home;
  const int port = kalvon_test::free_port();
  const fs::path place = home.support_dir() / "okno-miejsce.json";
  const auto saved = [&] { return web::json::parse(kalvon_test::read_text(place)); };
  const auto maximized = [&](Window window) {
    const auto state = screen.wm_state(window);
    return std::count(state.begin(), state.end(), "_NET_WM_STATE_MAXIMIZED_VERT") == 1 &&
           std::count(state.begin(), state.end(), "_NET_WM_STATE_MAXIMIZED_HORZ") == 1;
  };
  fs::create_directories(place.parent_path());
  std::ofstream(place) << R"({"x": 240, "y": 130, "szerokosc": 1200, "wysokosc": 800, "zmaksymalizowane": true})";

  Program run(home, windowed(screen, port));
  const auto window = screen.find("Arkadon");
  ASSERT_TRUE(window) << run.output();
  EXPECT_TRUE(eventually([&] { return maximized(*window); }));
  screen.close(*window);
  EXPECT_EQ(run.wait_exit(60s), 0) << run.output();
  // Closed while maximized: saved so, with the place it came from.
  EXPECT_EQ(saved(), (web::json{{"x", 240}, {"y", 130}, {"szerokosc", 1200}, {"wysokosc", 800}, {"zmaksymalizowane", true}}));
}

}  // namespace
