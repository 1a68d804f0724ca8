// Figures of the data store: start-up on a healthy database, settings
// round-trips with a fresh connection each, and an upload sweep over 100,000
// records with nothing to remove. Prints each figure next to its target.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>

#include "kalvon_core/product.hpp"
#include "kalvon_core/store.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace store = kalvon_core::store;
using Clock = std::chrono::steady_clock;

namespace {

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* what, double value, const char* unit, const char* target, bool met) {
  fmt::print("{:<48} {:>12.1f} {:<8} target {:<12} {}\n", what, value, unit, target, met ? "ok" : "MISSED");
}

}  // namespace

int main() {
  kalvon_test::TempDir dir;
  kalvon_test::ScopedEnv data("ARKADON_DATA", (dir / "data").c_str());
  kalvon_core::product::configure(kalvon_core::product::ARKADON, "bench", dir.path().string());
  store::init();
  store::set_setting("settings", {{"motyw", "jasny"}, {"dni", 30}});

  std::vector<double> init_times;
  for (int i = 0; i < 50; ++i) {
    const auto start = Clock::now();
    store::init();
    init_times.push_back(milliseconds_since(start));
  }
  std::sort(init_times.begin(), init_times.end());
  const double init_median = init_times[init_times.size() / 2];
  report("init on a healthy database (median)", init_median, "ms", "<= 5 ms", init_median <= 5.0);

  constexpr int writes = 2000;
  auto start = Clock::now();
  for (int i = 0; i < writes; ++i) store::set_setting("licznik", {{"n", i}, {"tekst", "zażółć"}});
  const double writes_per_second = writes / (milliseconds_since(start) / 1000.0);
  report("set_setting, fresh connection each", writes_per_second, "/s", ">= 2000/s", writes_per_second >= 2000);

  constexpr int reads = 10000;
  start = Clock::now();
  for (int i = 0; i < reads; ++i) store::get_setting("licznik");
  const double reads_per_second = reads / (milliseconds_since(start) / 1000.0);
  report("get_setting, fresh connection each", reads_per_second, "/s", ">= 10000/s", reads_per_second >= 10000);

  // 100,000 records of files that exist and are new: the sweep looks at
  // every one and removes none.
  constexpr int records = 100000;
  const fs::path uploads = store::upload_dir();
  store::conn([&](store::Connection& c) {
    auto insert = c.prepare(
        "INSERT INTO uploads(file_id, filename, path, kind, pages, size, sha1, meta, created_at) "
        "VALUES(?,?,?,'pdf',1,1,'','{}',?)");
    const std::string created = store::now();
    for (int i = 0; i < records; ++i) {
      const std::string path = (uploads / fmt::format("{}.pdf", i)).string();
      std::ofstream(path) << "x";
      insert.bind(1, fmt::format("id{}", i)).bind(2, fmt::format("plik {}.pdf", i)).bind(3, path).bind(4, created);
      insert.step();
      insert.reset();
    }
  });
  start = Clock::now();
  const int removed = store::cleanup_uploads(30, {});
  const double sweep_ms = milliseconds_since(start);
  report("cleanup_uploads, 100,000 records, none removed", sweep_ms, "ms", "<= 1000 ms",
         sweep_ms <= 1000 && removed == 0);

  // What this machine's disk and file system cost, to read the figures
  // above by: a write commit ends in a checkpoint with two flushes when its
  // connection closes, and the sweep looks at each file once.
  fmt::print("\nfloors of this machine:\n");
  start = Clock::now();
  for (int i = 0; i < records; ++i) {
    std::error_code ignored;
    (void)fs::last_write_time(uploads / fmt::format("{}.pdf", i), ignored);
  }
  fmt::print("{:<48} {:>12.1f} ms\n", "100,000 file times alone", milliseconds_since(start));
  const int fd = ::open((dir / "flush").c_str(), O_WRONLY | O_CREAT, 0600);
  start = Clock::now();
  for (int i = 0; i < 100; ++i) {
    if (::pwrite(fd, &i, sizeof i, 0) != sizeof i || ::fdatasync(fd) != 0) break;
  }
  ::close(fd);
  fmt::print("{:<48} {:>12.2f} ms\n", "one write and flush of a file", milliseconds_since(start) / 100);
  return removed == 0 ? 0 : 1;
}
