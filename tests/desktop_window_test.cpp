// The native window's pieces that need no display: the failure counter, the
// icon lookup, the Dock identity (through a recording AppKit), the toolkit of
// each system, run_window with fake modules, the show-window function and
// the hand-off request.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>

#include "kalvon_core/product.hpp"
#include "launcher/desktop_state.hpp"
#include "launcher/desktop_window.hpp"
#include "support/e2e.hpp"
#include "support/launcher_home.hpp"
#include "support/surowy_serwer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace shell = kalvon_core::desktop_shell;
namespace product = kalvon_core::product;
namespace web = kalvon_core::web;
namespace fs = std::filesystem;
using kalvon_core::System;
using kalvon_core::json;
using kalvon_test::ScopedEnv;
using kalvon_test::SurowySerwer;
using kalvon_test::TempDir;
using kalvon_test::TestServer;
using namespace std::chrono_literals;

namespace {

// The launcher's home with the window's failure counter.
struct WindowHome : kalvon_test::LauncherHome {
  fs::path counter() const { return support() / "okno-natywne.stan"; }
  // Creates the parent folder first, since support() need not exist yet in a fresh home. Writes in
  // binary mode so the content reaches disk byte for byte, with no newline translation.
  void write_counter(const std::string& content) const {
    fs::create_directories(counter().parent_path());
    std::ofstream(counter(), std::ios::binary) << content;
  }
  // Returns nullopt when the file is absent, so a test can tell a cleared counter (file deleted)
  // from a file holding an empty string.
  std::optional<std::string> counter_content() const {
    if (!fs::exists(counter())) return std::nullopt;
    return kalvon_test::read_text(counter());
  }
};

// The file holds "version|count". A case counts only when the version is the current one and the
// count is a whole number. For example, "2.10.0|2" gives 2 and " 2.10.0|2\n" also gives 2, so
// surrounding whitespace is dropped. "2.9.0|2" gives 0 for its other version, and "2.10.0|2x",
// "2.10.0|", "|2" and "2.10.0|1|1" each give 0.
TEST(desktop_window_test, failure_counter_reads_only_a_whole_count_of_this_version) {
  WindowHome home;
  EXPECT_EQ(shell::_window_flag_path(), home.counter().string());
  struct Case {
    std::optional<std::string> content;  // nothing: no file
    int count;
  } cases[] = {
      {std::nullopt, 0},   {"2.10.0|1", 1},  {"2.10.0|2", 2},   {" 2.10.0|2\n", 2}, {"2.9.0|2", 0},
      {"2.10.0", 0},       {"2.10.0|x", 0},  {"2.10.0|2x", 0},  {"2.10.0|", 0},     {"|2", 0},
      {"2.10.0|1|1", 0},
  };
  // Each case first removes the file, so no earlier case's content can leak into the next.
  for (const auto& c : cases) {
    fs::remove(home.counter());
    if (c.content) home.write_counter(*c.content);
    // The streamed text names the failing case, or "<brak pliku>" when the case has no file.
    EXPECT_EQ(shell::_window_fails(), c.count) << c.content.value_or("<brak pliku>");
  }

  // A file that cannot be read counts as 0.
  fs::remove(home.counter());
  // A folder at the counter's path makes reading fail, and _window_fails() must report 0 rather
  // than throw. The test itself removes the folder afterwards.
  fs::create_directories(home.counter());
  EXPECT_EQ(shell::_window_fails(), 0);
  shell::_window_fail_clear();  // a folder in its place: ignored
  fs::remove(home.counter());

  // The bump writes the current version with the given count, replacing the whole content rather
  // than appending, as the second bump shows.
  shell::_window_fail_bump(1);
  EXPECT_EQ(home.counter_content(), "2.10.0|1");
  shell::_window_fail_bump(2);
  EXPECT_EQ(home.counter_content(), "2.10.0|2");
  // Clearing deletes the file, and clearing again with no file present must not throw.
  shell::_window_fail_clear();
  EXPECT_FALSE(home.counter_content());
  shell::_window_fail_clear();  // nothing to delete: ignored
}

// Lookup order, traced by adding files one at a time: nothing found gives "", then favicon.png,
// then app-icon.png, which beats the favicon, then any .icns inside a bundle, which beats both
// PNGs.
TEST(desktop_window_test, icon_is_the_first_bundle_icon_then_the_app_icon_then_the_favicon) {
  TempDir root;
  ScopedEnv data{"ARKADON_DATA", (root / "dane").c_str()};
  // Points the product at root, so static/img and the *.app bundles are searched there; the data
  // folder is redirected into the same temporary root.
  product::configure(product::ARKADON, "2.10.0", root.path().string());
  const auto img = root / "static" / "img";
  EXPECT_EQ(shell::icon_path(), "");

  fs::create_directories(img);
  std::ofstream(img / "favicon.png") << "png";
  EXPECT_EQ(shell::icon_path(), (img / "favicon.png").string());
  std::ofstream(img / "app-icon.png") << "png";
  EXPECT_EQ(shell::icon_path(), (img / "app-icon.png").string());

  // Bundles in name order, their ".icns" in name order; a bundle without
  // Contents/Resources and other files are passed over.
  fs::create_directories(root / "A.app");
  const auto resources = root / "B.app" / "Contents" / "Resources";
  fs::create_directories(resources);
  std::ofstream(resources / "readme.txt") << "";
  EXPECT_EQ(shell::icon_path(), (img / "app-icon.png").string());
  std::ofstream(resources / "z.icns") << "";
  std::ofstream(resources / "m.icns") << "";
  // m.icns wins over z.icns by name order within one bundle.
  EXPECT_EQ(shell::icon_path(), (resources / "m.icns").string());
  fs::create_directories(root / "C.app" / "Contents" / "Resources");
  std::ofstream(root / "C.app" / "Contents" / "Resources" / "a.icns") << "";
  // C.app's a.icns sorts before m.icns, yet B.app still wins: bundle order is decided before file
  // order.
  EXPECT_EQ(shell::icon_path(), (resources / "m.icns").string());
}

// Records the Dock identity's steps; `fail` names a step that throws.
struct RecordingAppKit : kalvon_core::platform::AppKit {
  // The value load() returns; false should stop the identity after its first step.
  bool loads = true;
  // When false, the localized dictionary is null, so the code must fall back to infoDictionary.
  bool localized = true;
  // When false, no image comes back, and the icon must not be set.
  bool image = true;
  // A step whose name starts with this prefix throws.
  std::string fail;
  std::vector<std::string> steps;
  // Only the addresses of dictionary and picture are used, as non-null handles.
  int dictionary = 0;
  int picture = 0;

  void step(const std::string& name) {
    steps.push_back(name);
    // rfind(fail, 0) == 0 is a starts-with test. The empty check is needed because every name
    // starts with "", so without it every step would throw.
    if (name.rfind(fail, 0) == 0 && !fail.empty()) throw std::runtime_error(name);
  }
  // Not routed through step(), so load itself never throws; only its return value can stop the
  // sequence.
  bool load() override {
    steps.push_back("load");
    return loads;
  }
  void* localized_info_dictionary() override {
    step("localizedInfoDictionary");
    return localized ? &dictionary : nullptr;
  }
  void* info_dictionary() override {
    step("infoDictionary");
    return &dictionary;
  }
  // Recorded as key=value, so one entry checks both the key and the name written.
  void set_value(void*, const std::string& key, const std::string& value) override { step(key + "=" + value); }
  void* image_by_referencing_file(const std::string& path) override {
    // Only the file name is kept, so the expected steps do not depend on the temporary folder.
    step("initByReferencingFile:" + fs::path(path).filename().string());
    return image ? &picture : nullptr;
  }
  void set_application_icon_image(void*) override { step("setApplicationIconImage:"); }
};

// In "name fails", CFBundleName throws and CFBundleDisplayName is skipped, but the image steps
// still run. This shows the name and the icon fail independently. A missing image stops just
// before setApplicationIconImage.
TEST(desktop_window_test, dock_identity_takes_its_steps_on_macos_only_each_failure_ignored) {
  WindowHome home;
  TempDir root;
  ScopedEnv data{"ARKADON_DATA", (root / "dane").c_str()};
  product::configure(product::ARKADON, "2.10.0", root.path().string());
  fs::create_directories(root / "static" / "img");
  std::ofstream(root / "static" / "img" / "app-icon.png") << "png";

  struct Case {
    const char* name;
    bool loads, localized, image;
    std::string fail;
    std::vector<std::string> steps;
  } cases[] = {
      {"all", true, true, true, "",
       {"load", "localizedInfoDictionary", "CFBundleName=Arkadon", "CFBundleDisplayName=Arkadon",
        "initByReferencingFile:app-icon.png", "setApplicationIconImage:"}},
      {"no localized dictionary", true, false, true, "",
       {"load", "localizedInfoDictionary", "infoDictionary", "CFBundleName=Arkadon", "CFBundleDisplayName=Arkadon",
        "initByReferencingFile:app-icon.png", "setApplicationIconImage:"}},
      {"no AppKit", false, true, true, "", {"load"}},
      {"no image", true, true, false, "",
       {"load", "localizedInfoDictionary", "CFBundleName=Arkadon", "CFBundleDisplayName=Arkadon",
        "initByReferencingFile:app-icon.png"}},
      {"name fails", true, true, true, "CFBundleName",
       {"load", "localizedInfoDictionary", "CFBundleName=Arkadon", "initByReferencingFile:app-icon.png",
        "setApplicationIconImage:"}},
  };
  for (const auto& c : cases) {
    RecordingAppKit kit;
    kit.loads = c.loads;
    kit.localized = c.localized;
    kit.image = c.image;
    kit.fail = c.fail;
    shell::set_dock_identity(System::MacOS, kit);
    EXPECT_EQ(kit.steps, c.steps) << c.name;
  }
  // On any other system the kit must stay untouched, not even loaded.
  for (System other : {System::Windows, System::Other}) {
    RecordingAppKit kit;
    shell::set_dock_identity(other, kit);
    EXPECT_TRUE(kit.steps.empty());
  }
}

// Each system maps to a name, a module file and a back-end string. Only Windows names a back end
// ("edgechromium").
TEST(desktop_window_test, each_system_has_its_toolkit_module_and_back_end) {
  // Only the GTK module is built: elsewhere no module is named, and the
  // launcher finds none.
  struct Case {
    System system;
    shell::ZestawOkna zestaw;
  } cases[] = {
      {System::Other, {"GTK", "kalvon_okno_gtk.so", ""}},
      {System::MacOS, {"Cocoa", "", ""}},
      {System::Windows, {"WebView2", "kalvon_okno_webview2.dll", "edgechromium"}},
  };
  // The fields are compared one by one, because ZestawOkna needs no operator== this way.
  for (const auto& c : cases) {
    const auto z = shell::zestaw_okna(c.system);
    EXPECT_EQ(z.nazwa, c.zestaw.nazwa);
    EXPECT_EQ(z.modul, c.zestaw.modul);
    EXPECT_EQ(z.silnik, c.zestaw.silnik);
  }
}

// A fake window module: what it saw, and how it ends.
struct FakeModule {
  static inline int outcome = KALVON_OKNO_ZAMKNIETE;
  // Snapshot of the counter file taken between gotowe and koniec, while the window counts as open;
  // after run_window returns, the file may already be gone.
  static inline std::optional<std::string> counter_in_loop;
  static inline std::vector<std::string> menu;
  static inline std::string why;  // the module's reason when it does not end well
  static inline std::string title, address, back_end, storage, downloads, script;
  static inline int width = 0, min_height = 0;
  static inline fs::path counter;

  // With KALVON_OKNO_NIEDOSTEPNE, run returns before reading the input or calling gotowe and
  // koniec, as a module that created no window would. Otherwise it copies the input, calls gotowe,
  // samples the counter, then calls koniec. It writes why into error for every outcome except
  // KALVON_OKNO_ZAMKNIETE.
  static int run(const kalvon_okno_wejscie* w, char* error, size_t size) {
    if (outcome == KALVON_OKNO_NIEDOSTEPNE) {
      // "%s" with size bounds the copy and always terminates the buffer, truncating a long reason.
      std::snprintf(error, size, "%s", why.c_str());
      return outcome;
    }
    title = w->tytul;
    address = w->adres;
    back_end = w->silnik;
    storage = w->magazyn;
    downloads = w->pobrane;
    script = w->skrypt_strony;
    width = w->szerokosc;
    min_height = w->min_wysokosc;
    menu.clear();
    for (size_t i = 0; i < w->menu_dlugosc; ++i) {
      // A null label stands for a separator, shown as "---". A non-null shortcut is appended in
      // parentheses, for example "Odśwież (Ctrl+R)".
      std::string pozycja = w->menu[i] ? w->menu[i] : "---";
      if (w->menu_skroty[i]) pozycja += std::string(" (") + w->menu_skroty[i] + ")";
      menu.push_back(pozycja);
    }
    // Zero-initialised, so every operation pointer handed to the host is null.
    kalvon_okno_operacje none{};
    w->gotowe(w->host, &none);
    // Read before koniec, because run_window deletes the file once the loop ends well.
    counter_in_loop = fs::exists(counter) ? std::optional(kalvon_test::read_text(counter)) : std::nullopt;
    w->koniec(w->host);
    if (outcome != KALVON_OKNO_ZAMKNIETE) std::snprintf(error, size, "%s", why.c_str());
    return outcome;
  }
};

TEST(desktop_window_test, run_window_raises_the_counter_for_the_loop_and_clears_it_after) {
  WindowHome home;
  shell::stan().PORT = 8765;
  FakeModule::counter = home.counter();

  // A null module fails at once, without touching the counter.
  EXPECT_FALSE(shell::run_window(nullptr, System::Other));  // no module

  home.write_counter("2.10.0|1");
  FakeModule::outcome = KALVON_OKNO_NIEDOSTEPNE;
  // The module reports no window, so the stored count of 1 stays exactly as it was.
  EXPECT_FALSE(shell::run_window(FakeModule::run, System::Other));
  EXPECT_EQ(home.counter_content(), "2.10.0|1");  // nothing created, nothing counted

  FakeModule::outcome = KALVON_OKNO_ZAMKNIETE;
  // A clean close returns true. The count went from 1 to 2 during the loop and the file is deleted
  // afterwards.
  EXPECT_TRUE(shell::run_window(FakeModule::run, System::Other));
  EXPECT_EQ(FakeModule::counter_in_loop, "2.10.0|2");
  EXPECT_FALSE(home.counter_content());
  EXPECT_EQ(FakeModule::title, "Arkadon");
  EXPECT_EQ(FakeModule::address, "http://127.0.0.1:8765");
  EXPECT_EQ(FakeModule::width, 1500);
  EXPECT_EQ(FakeModule::min_height, 700);
  EXPECT_EQ(FakeModule::back_end, "");
  // The web view's storage goes under the home's xdg folder, in Arkadon/webview.
  EXPECT_EQ(FakeModule::storage, (home.dir / "xdg" / "Arkadon" / "webview").string());
  EXPECT_EQ(FakeModule::downloads, "");  // no Downloads folder: the toolkit's choice
  EXPECT_EQ(FakeModule::menu,
            (std::vector<std::string>{"Odśwież (Ctrl+R)", "Otwórz w przeglądarce (Ctrl+Shift+O)", "---",
                                      "Pokaż folder danych", "Pokaż logi", "---", "O programie", "---",
                                      "Zakończ (Ctrl+Q)"}));
  EXPECT_NE(FakeModule::script.find("window.kalvon"), std::string::npos);
  // The own address and this run's key, which only that script knows.
  const std::string wstep = "(\"http://127.0.0.1:8765\", \"";
  const auto klucz_od = FakeModule::script.rfind(wstep);
  ASSERT_NE(klucz_od, std::string::npos) << FakeModule::script.substr(FakeModule::script.size() - 60);
  const std::string klucz = FakeModule::script.substr(klucz_od + wstep.size());
  EXPECT_EQ(klucz.size(), 32 + std::string("\");").size()) << klucz;
  EXPECT_TRUE(klucz.ends_with("\");")) << klucz;
  EXPECT_EQ(klucz.find_first_not_of("0123456789abcdef"), 32u) << klucz;

  // Another version's count starts again at 1.
  home.write_counter("2.9.0|5");
  // With a Downloads folder present in the home, its path is passed on, unlike the empty string
  // above.
  fs::create_directories(home.dir / "Downloads");
  // An error outcome with a count from another version: the loop sees 1, not 6. The result is
  // false, the file is deleted as after a clean end, and one log line names the toolkit and the
  // reason.
  FakeModule::outcome = KALVON_OKNO_BLAD;
  FakeModule::why = "brak procesu strony";
  EXPECT_FALSE(shell::run_window(FakeModule::run, System::Windows));
  EXPECT_EQ(FakeModule::counter_in_loop, "2.10.0|1");
  EXPECT_EQ(FakeModule::back_end, "edgechromium");
  EXPECT_EQ(FakeModule::downloads, (home.dir / "Downloads").string());
  EXPECT_FALSE(home.counter_content());
  EXPECT_EQ(home.log(), "WebView2 nie wystartował: brak procesu strony\n");

  // No web view on this computer: one line says why, nothing is counted.
  home.write_counter("2.10.0|1");
  // With KALVON_OKNO_NIEDOSTEPNE the count of 1 stays untouched, and the log gets a line ending in
  // the switch to the browser.
  FakeModule::outcome = KALVON_OKNO_NIEDOSTEPNE;
  FakeModule::why = "na tym komputerze nie ma środowiska WebView2";
  EXPECT_FALSE(shell::run_window(FakeModule::run, System::Windows));
  EXPECT_EQ(home.counter_content(), "2.10.0|1");
  // The web view's processes failed while the window was open: the count
  // stays raised, as after a crash.
  FakeModule::outcome = KALVON_OKNO_PRZERWANE;
  FakeModule::why = "proces strony WebView2 przerwał pracę";
  EXPECT_FALSE(shell::run_window(FakeModule::run, System::Windows));
  EXPECT_EQ(home.counter_content(), "2.10.0|2");
  EXPECT_EQ(home.log(),
            "WebView2 nie wystartował: brak procesu strony\n"
            "Okno WebView2 niedostępne: na tym komputerze nie ma środowiska WebView2 – otwieram program w "
            "przeglądarce.\nWebView2 przerwał pracę: proces strony WebView2 przerwał pracę – otwieram program w "
            "przeglądarce.\n");
  // why is static, so it is cleared so no later run returns a stale reason.
  FakeModule::why.clear();
}

// A window module whose page asks save_url for a download that the user
// saves over an existing file, and which is then closed while the copy
// still waits for the rest of the answer.
struct ClosingModule {
  // The path the dialog answers with, set by the test before the run.
  static inline fs::path chosen;
  // Atomic because run polls it in a loop while dialog sets it.
  static inline std::atomic<bool> dialog_answered{false};
  // How long koniec took, the only span the test limits.
  static inline std::chrono::steady_clock::duration closing{};

  // Hands the chosen path back through dodaj into wynik, then marks the dialog answered for run's
  // wait loop.
  static int dialog(void*, const kalvon_okno_dialog*, void (*dodaj)(void*, const char*), void* wynik) {
    dodaj(wynik, chosen.c_str());
    dialog_answered = true;
    return 1;
  }
  static int run(const kalvon_okno_wejscie* w, char*, size_t) {
    // The page-side script ends with its arguments: the own address, then
    // the key that the page's calls carry.
    const std::string script = w->skrypt_strony;
    const auto from = script.rfind("(\"");
    // For a script ending in ("addr", "key"); the substring starts at the first quote and drops
    // the last two characters ");". This leaves "addr", "key", which is wrapped in brackets and
    // parsed as a JSON array.
    const json arguments = json::parse("[" + script.substr(from + 1, script.size() - from - 3) + "]");
    // A script with only the address yields an empty key.
    const std::string key = arguments.size() > 1 ? arguments[1].get<std::string>() : "";

    // Stubs that all return 0 give the host callable operations; only dialog does real work.
    kalvon_okno_operacje operations{};
    operations.pokaz = [](void*, int) { return 0; };
    operations.dialog = dialog;
    operations.odpowiedz = [](void*, uint64_t, const char*) { return 0; };
    operations.wykonaj_skrypt = [](void*, const char*) { return 0; };
    w->gotowe(w->host, &operations);
    const json call{{"method", "save_url"}, {"args", {"/api/kopie/kopia.zip"}}, {"klucz", key}};
    // Call id 1 carries method, args and klucz as the page's own calls would.
    w->wywolanie(w->host, 1, call.dump().c_str());
    // A call that never reaches the dialog fails the test below rather than
    // holding it to the time limit.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!dialog_answered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // Only koniec is timed, so the wait for the dialog does not count.
    const auto start = std::chrono::steady_clock::now();
    w->koniec(w->host);
    closing = std::chrono::steady_clock::now() - start;
    return KALVON_OKNO_ZAMKNIETE;
  }
};

// Without the cut the close would wait for the answer's 300 s.
TEST(desktop_window_test, closing_cuts_off_a_stalled_save_url_and_leaves_no_partial_file) {
  WindowHome home;
  // The server is given glowa(64 << 20) but sends only 1 << 20 bytes after it, and trzymaj keeps
  // the connection open. The save_url copy therefore waits on an answer that never finishes.
  SurowySerwer stalled(SurowySerwer::glowa(64 << 20) + std::string(1 << 20, 'x'), SurowySerwer::Potem::trzymaj);
  shell::stan().PORT = stalled.port();
  ClosingModule::chosen = home.dir / "kopia.zip";
  // The existing file must survive the cut-off copy unchanged.
  std::ofstream(ClosingModule::chosen) << "stara, cała kopia";

  EXPECT_TRUE(shell::run_window(ClosingModule::run, System::Other));
  ASSERT_TRUE(ClosingModule::dialog_answered);
  EXPECT_LT(ClosingModule::closing, 20s);
  EXPECT_EQ(kalvon_test::read_text(ClosingModule::chosen), "stara, cała kopia");
  // Every regular file in the home except the log is collected; only the chosen file may remain,
  // so no partial or temporary copy is left behind.
  std::set<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(home.dir.path()))
    if (e.is_regular_file() && e.path().filename() != "Arkadon.log") files.insert(e.path());
  EXPECT_EQ(files, std::set<fs::path>{ClosingModule::chosen});
}

// Records the window's steps; `broken` makes restore and show throw.
struct RecordingWindow : shell::OknoNatywne {
  std::vector<std::string> steps;
  // Makes restore throw, as a window that is already closed would.
  bool broken = false;
  // Makes keep_on_top throw, to check that showing still counts as success.
  bool top_fails = false;
  void restore() override {
    steps.push_back("restore");
    if (broken) throw std::runtime_error("okno jest już zamknięte");
  }
  void show() override { steps.push_back("show"); }
  void keep_on_top(bool on) override {
    steps.push_back(on ? "top" : "untop");
    if (top_fails) throw std::runtime_error("top");
  }
  void evaluate_js(const std::string& script) override { steps.push_back(script); }
  // Every dialog answers with no choice.
  shell::WynikOkna create_file_dialog(const shell::ProsbaOkna&) override { return std::monostate{}; }
};

// popros_o_okno posts to the route that dodaj_trase_okna added on the running port, and that route
// drives the window set by _ustaw_pokazywanie. The window is restored, shown and kept on top for
// at least 200 ms before the top is dropped.
TEST(desktop_window_test, show_window_goes_through_the_window_route) {
  WindowHome home;
  auto app = std::make_shared<web::App>();
  shell::dodaj_trase_okna(*app);
  TestServer server(app);
  shell::stan().PORT = server.port();

  auto window = std::make_shared<RecordingWindow>();
  shell::_ustaw_pokazywanie(window);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(shell::popros_o_okno());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);  // kept on top for a moment
  EXPECT_EQ(window->steps, (std::vector<std::string>{"restore", "show", "top", "untop"}));

  window->steps.clear();
  window->top_fails = true;
  EXPECT_TRUE(shell::popros_o_okno());  // on top or not, it was shown

  // When restore throws, the request fails and the log records why.
  window->broken = true;
  EXPECT_FALSE(shell::popros_o_okno());
  EXPECT_NE(home.log().find("Nie udało się pokazać okna na prośbę drugiego uruchomienia: "), std::string::npos);
}

// Only status 200 with a JSON object whose ok is true counts. For example, 500 with ok true, ok
// equal to 1, plain text and the list [true] all give false.
TEST(desktop_window_test, hand_off_request_is_true_only_for_ok_true) {
  WindowHome home;
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool shown;
  } cases[] = {
      {"shown", 200, R"({"ok": true})", true},
      {"no window", 409, R"({"ok": false, "powod": "brak okna"})", false},
      {"refused", 403, R"({"ok": false})", false},
      {"ok but an error status", 500, R"({"ok": true})", false},
      {"ok not true", 200, R"({"ok": 1})", false},
      {"not JSON", 200, "ok", false},
      {"a list", 200, "[true]", false},
  };
  for (const auto& c : cases) {
    auto app = std::make_shared<web::App>();
    app->add_route({"POST"}, shell::TRASA_OKNA, [&c](const web::Request&, web::Response& res) {
      res.status = c.status;
      res.body = c.body;
      res.content_type = "application/json";
    });
    TestServer server(app);
    shell::stan().PORT = server.port();
    EXPECT_EQ(shell::popros_o_okno(), c.shown) << c.name;
  }
  // No server listens on a free port, so the request fails instead of throwing.
  shell::stan().PORT = kalvon_test::free_port();
  EXPECT_FALSE(shell::popros_o_okno());  // nobody there
}

TEST(desktop_window_test, about_script_shows_the_text_through_the_page_or_its_console) {
  WindowHome home;
  // The quotes in the data path check that the text is escaped as a JavaScript string.
  ScopedEnv data{"ARKADON_DATA", "/dane/\"x\""};
  RecordingWindow window;
  // One evaluate_js call shows the name, version, data path and log path. The expression uses
  // KV.info when the page defines it and falls back to console.log.
  shell::o_programie(window);
  const std::string text = R"("Arkadon 2.10.0\n\nDane: /dane/\"x\"\nLog: )" +
                           (home.dir / "xdg" / "Arkadon" / "Arkadon.log").string() + "\"";
  ASSERT_EQ(window.steps.size(), 1u);
  EXPECT_EQ(window.steps[0], "window.KV && KV.info ? KV.info(" + text + ") : console.log(" + text + ")");
}

}  // namespace
