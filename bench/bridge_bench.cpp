// The bridge's download of a 256 MiB file from the tool's own server against
// curl fetching the same file to the same disk, in one run: time ratio
// (target ≤ 1.1) and the growth of this process's peak memory (target
// ≤ 8 MiB). The server runs in a child process, as the program's server
// does for a second copy's window.
//
//   build-bench/bench/bridge_bench [folder]   (default: the system's temp folder)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kalvon_core/product.hpp"
#include "kalvon_core/web.hpp"
#include "launcher/desktop_bridge.hpp"
#include "launcher/desktop_state.hpp"

namespace shell = kalvon_core::desktop_shell;
namespace fs = std::filesystem;

namespace {

struct ChosenPlace : shell::OknoDialogow {
  std::string path;
  shell::WynikOkna create_file_dialog(const shell::ProsbaOkna&) override { return path; }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = fs::path(argc > 1 ? argv[1] : fs::temp_directory_path().string()) / "kalvon-bridge-bench";
  fs::create_directories(folder / "served");
  {
    std::ofstream big(folder / "served" / "duzy.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 256; ++i) {
      block[0] = static_cast<char>(i);
      big << block;
    }
  }

  int ready[2];
  if (pipe(ready) != 0) return 1;
  const pid_t server = fork();
  if (server == 0) {
    auto app = std::make_shared<kalvon_core::web::App>();
    app->mount("/", folder / "served");
    kalvon_core::web::HttpServer http(app, false);
    const int port = http.bind("127.0.0.1", 0);
    if (::write(ready[1], &port, sizeof port) != sizeof port) _exit(1);
    http.serve();
    _exit(0);
  }
  int port = 0;
  if (::read(ready[0], &port, sizeof port) != sizeof port) return 1;

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/duzy.bin";
  const std::string curl_copy = (folder / "curl.bin").string();
  const std::string curl = "curl -s --noproxy '*' -o '" + curl_copy + "' '" + url + "'";
  // One warm-up each, so both read the file from the page cache.
  if (std::system(curl.c_str()) != 0) {
    std::fprintf(stderr, "curl failed (scripts/install-deps --bench installs it)\n");
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  if (std::system(curl.c_str()) != 0) return 1;
  const double curl_s = seconds_since(start);

  shell::stan()._PRODUCT = &kalvon_core::product::ARKADON;
  shell::stan().PORT = port;
  ChosenPlace place;
  place.path = (folder / "most.bin").string();
  shell::Api api;
  api._window = &place;
  api.save_url("/duzy.bin");
  const long before = peak_kib();
  start = std::chrono::steady_clock::now();
  const auto saved = api.save_url("/duzy.bin");
  const double bridge_s = seconds_since(start);
  const long growth = peak_kib() - before;

  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  const bool same = saved && fs::file_size(place.path) == fs::file_size(curl_copy);
  fs::remove_all(folder);

  std::printf("256 MiB download: curl %.3f s, bridge %.3f s, ratio %.2f (target <= 1.10)\n", curl_s, bridge_s,
              bridge_s / curl_s);
  std::printf("peak memory growth during the bridge's download: %.1f MiB (target <= 8)\n", growth / 1024.0);
  std::printf("file complete: %s\n", same ? "yes" : "NO");
  return same ? 0 : 1;
}
