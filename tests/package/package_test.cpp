// The Debian package as a user gets it: installed with dpkg, started as the
// command on the PATH (the program this test's runs start), its log, and its
// removal, and its window as the desktop's task bar sees it. Needs root
// (dpkg); the CTest fixture package_build builds it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "support/e2e.hpp"
#include "support/xvfb.hpp"  // last: Xlib defines macros such as None and Bool

namespace fs = std::filesystem;
using kalvon_test::Home;
using kalvon_test::Program;
using kalvon_test::read_text;

namespace {

const std::string PAKIET = "arkadon";

std::optional<std::string> run(const std::vector<std::string>& argv) {
  return kalvon_core::platform::current().run(argv);
}

bool installed() {
  auto status = run({"dpkg-query", "-W", "-f=${db:Status-Status}", PAKIET});
  return status && *status == "installed";
}

fs::path package_file() {
  for (const auto& entry : fs::directory_iterator(KALVON_PACKAGE_DIR))
    if (entry.path().extension() == ".deb") return entry.path();
  return {};
}

// Every file below `dir` with its size: what a removal must leave alone.
std::map<std::string, std::uintmax_t> files_in(const fs::path& dir) {
  std::map<std::string, std::uintmax_t> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) out[fs::relative(entry.path(), dir).string()] = entry.file_size();
  return out;
}

// Takes the package off the system when the test installed it, also when
// the test failed half-way.
struct Instalacja {
  ~Instalacja() {
    if (installed()) run({"dpkg", "--purge", PAKIET});
  }
};

std::string request_line(const std::string& path) { return "\"GET " + path + " HTTP/1.1\" 200"; }

// Stops a run in browser mode with Ctrl+C once it waits for it: after it has
// opened the browser and written where it runs, which the packaged build
// writes into its log.
void stop(Program& program, const Home& home, int port) {
  const std::string running = "Arkadon działa: http://127.0.0.1:" + std::to_string(port);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_text(home.log_file()).find(running) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "not in the log: " << running;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  program.interrupt();
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
}

// Why the package cannot be installed for a test here, or "" when it can.
std::string why_not_installable() {
  if (geteuid() != 0) return "The package test installs with dpkg and needs root; skipped.";
  if (installed())
    return "The package arkadon is already installed on this system; the test would remove it. "
           "Remove it (dpkg -r arkadon) to run this test.";
  return "";
}

void install() {
  const fs::path deb = package_file();
  ASSERT_FALSE(deb.empty()) << "no .deb in " << KALVON_PACKAGE_DIR;
  ASSERT_TRUE(run({"dpkg", "-i", deb.string()}));
  ASSERT_TRUE(installed());
}

// The value of `key` in the installed menu entry.
std::string desktop_entry(const std::string& key) {
  std::istringstream entry(read_text("/usr/share/applications/arkadon.desktop"));
  for (std::string line; std::getline(entry, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

}  // namespace

TEST(package_test, installed_program_serves_logs_rotates_and_leaves_no_file_behind) {
  if (const auto why = why_not_installable(); !why.empty()) GTEST_SKIP() << why;
  Instalacja instalacja;
  ASSERT_NO_FATAL_FAILURE(install());
  // The command on the PATH is the program in its own folder, which holds
  // the interface files.
  EXPECT_EQ(fs::canonical("/usr/bin/arkadon"), fs::path("/usr/lib/arkadon/arkadon"));
  const auto files = run({"dpkg", "-L", PAKIET});
  ASSERT_TRUE(files);

  Home home;
  const int port = kalvon_test::free_port();
  const std::map<std::string, std::string> env{{"ARKADON_PORT", std::to_string(port)}};
  {
    Program program(home, env);
    const auto health = kalvon_test::health_body(port);
    ASSERT_TRUE(health) << program.output();
    const auto answer = nlohmann::json::parse(*health);
    EXPECT_EQ(answer.value("product", ""), "arkadon");
    EXPECT_EQ(answer.value("konto", ""), home.konto());
    // The interface comes from the package's own folder.
    httplib::Client client("127.0.0.1", port);
    const auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, read_text("/usr/lib/arkadon/static/index.html"));
    stop(program, home, port);
    // The packaged build sends its standard streams into the log.
    EXPECT_NE(read_text(home.log_file()).find(request_line("/api/health")), std::string::npos);
    EXPECT_EQ(program.output(), "");
  }

  // A log over 5 MiB becomes the one previous copy at the next start.
  const std::uintmax_t over = 5 * 1024 * 1024 + 1;
  fs::resize_file(home.log_file(), over);
  {
    Program program(home, env);
    ASSERT_TRUE(kalvon_test::health_body(port)) << program.output();
    stop(program, home, port);
    EXPECT_EQ(program.output(), "");
  }
  EXPECT_EQ(fs::file_size(home.log_file().string() + ".1"), over);
  const std::string log = read_text(home.log_file());
  EXPECT_LT(log.size(), over);
  EXPECT_NE(log.find(request_line("/api/health")), std::string::npos);

  // Removal takes every file of the package and leaves the user's data.
  ASSERT_TRUE(fs::exists(home.data_dir() / "arkadon.sqlite"));
  const auto data = files_in(home.data_dir());
  ASSERT_TRUE(run({"dpkg", "-r", PAKIET}));
  EXPECT_FALSE(installed());
  std::istringstream listed(*files);
  for (std::string path; std::getline(listed, path);) {
    if (path.empty() || path == "/.") continue;
    std::error_code ec;
    // Shared folders such as /usr/bin stay; everything of the package goes.
    const bool ours = path.find("arkadon") != std::string::npos;
    if (ours || !fs::is_directory(path, ec)) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path, ec))) << path;
    }
  }
  EXPECT_EQ(files_in(home.data_dir()), data);
}

// The installed program opens its own window, which the desktop's task bar
// ties to the menu entry (the entry's StartupWMClass is the window's class)
// and shows with the tool's icon.
TEST(package_test, installed_window_matches_the_menu_entry_and_has_the_icon) {
  if (const auto why = why_not_installable(); !why.empty()) GTEST_SKIP() << why;
  Instalacja instalacja;
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_TRUE(fs::exists("/usr/lib/arkadon/kalvon_okno_gtk.so"));

  kalvon_test::Xvfb screen;
  Home home;
  const int port = kalvon_test::free_port();
  Program program(home, {{"ARKADON_NO_WINDOW", ""},
                         {"DISPLAY", screen.display()},
                         {"ARKADON_PORT", std::to_string(port)}});
  const auto window = screen.find("Arkadon");
  ASSERT_TRUE(window) << program.output() << read_text(home.log_file());
  const auto [instance, klass] = screen.wm_class(*window);
  EXPECT_EQ(instance, desktop_entry("StartupWMClass"));
  EXPECT_EQ(instance, "arkadon");
  EXPECT_EQ(klass, "Arkadon");
  EXPECT_EQ(desktop_entry("Icon"), "arkadon");
  EXPECT_TRUE(screen.has_icon(*window));
  // The theme has the icon at each size menus and docks ask for, each a
  // PNG of that size (its width and height stand in the IHDR chunk).
  for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
    const std::string png = read_text(fmt::format("/usr/share/icons/hicolor/{0}x{0}/apps/arkadon.png", size));
    ASSERT_GE(png.size(), 24u) << size;
    const auto big_endian = [&png](std::size_t at) {
      return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
             (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    EXPECT_EQ(png.substr(1, 3), "PNG") << size;
    EXPECT_EQ(big_endian(16), std::uint32_t(size));
    EXPECT_EQ(big_endian(20), std::uint32_t(size));
  }
  EXPECT_TRUE(fs::exists("/usr/share/icons/hicolor/scalable/apps/arkadon.svg"));
  EXPECT_TRUE(home.opened().empty());

  screen.close(*window);
  EXPECT_EQ(program.wait_exit(std::chrono::seconds(60)), 0) << program.output();
}
