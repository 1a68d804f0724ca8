// A writer killed at random moments: every setting it reported as saved is
// there afterwards, and the start-up check never finds the database damaged.
// A settings save killed at each of its steps never leaves the network-access
// flag against the last saved choice.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "kalvon_core/naprawa_bazy.hpp"
#include "kalvon_core/product.hpp"
#include "kalvon_core/store.hpp"
#include "platform/file_ops_internal.hpp"
#include "support/naprawa_pliki.hpp"
#include "support/temp_dir.hpp"

namespace store = kalvon_core::store;
using kalvon_core::json;

namespace {

std::string key_of(int round, std::int64_t i) { return fmt::format("r{}-{}", round, i); }

// The child: saves settings in a loop and reports each one after its commit.
[[noreturn]] void write_until_killed(int report_fd, int round) {
  try {
    for (std::int64_t i = 0;; ++i) {
      store::set_setting(key_of(round, i), {{"i", i}, {"tekst", "zażółć gęślą jaźń"}});
      if (i % 7 == 0) store::update_settings({{"licznik", 0}}, {{"licznik", i}});
      if (write(report_fd, &i, sizeof i) != sizeof i) _exit(2);
    }
  } catch (...) {
    _exit(1);
  }
}

}  // namespace

TEST(StoreCrash, KilledWriterLosesNoCommittedSetting) {
  kalvon_test::TempDir dir;
  kalvon_test::ScopedEnv data("ARKADON_DATA", (dir / "data").c_str());
  kalvon_core::product::configure(kalvon_core::product::ARKADON, "test", dir.path().string());
  store::init();

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  std::vector<std::pair<int, std::int64_t>> reported;

  for (int round = 0; round < 20; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      close(fds[0]);
      write_until_killed(fds[1], round);
    }
    close(fds[1]);

    // Kill after a random number of reported writes, so that the kill lands
    // at a random point of the next one.
    const int before_kill = std::uniform_int_distribution<int>(1, 30)(random);
    std::int64_t i = 0;
    for (int seen = 0; seen < before_kill && read(fds[0], &i, sizeof i) == sizeof i; ++seen)
      reported.emplace_back(round, i);
    if (random() % 2) usleep(std::uniform_int_distribution<useconds_t>(0, 2000)(random));
    kill(child, SIGKILL);
    while (read(fds[0], &i, sizeof i) == sizeof i) reported.emplace_back(round, i);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with status " << WEXITSTATUS(status);

    // What the next start of the program would do first.
    EXPECT_EQ(kalvon_core::naprawa_bazy::sprawdz_i_napraw(store::db_path(), store::backup_dir()), std::nullopt)
        << "round " << round;
    store::init();
  }

  ASSERT_FALSE(reported.empty());
  for (const auto& [round, i] : reported)
    EXPECT_EQ(store::get_setting(key_of(round, i)), (json{{"i", i}, {"tekst", "zażółć gęślą jaźń"}}))
        << key_of(round, i);
}

// A program killed at any step of switching network access on or off: a
// flag, which the next start listens by, is there only while the saved
// settings have access on, and it always holds "1". The kill lands before,
// after, or in the middle of each file operation of the save; the last point
// is a save that ends.
TEST(StoreCrash, KilledSettingsSaveNeverLeavesTheFlagAgainstTheSavedChoice) {
  namespace fs = std::filesystem;
  namespace platform = kalvon_core::platform;
  kalvon_test::TempDir dir;
  kalvon_test::ScopedEnv data("ARKADON_DATA", (dir / "data").c_str());
  kalvon_core::product::configure(kalvon_core::product::ARKADON, "test", dir.path().string());
  store::init();
  const fs::path flag = dir / "data" / "lan_enabled";

  for (const bool wlacz : {true, false}) {
    bool dokonczony = false;
    for (int punkt = 1; !dokonczony; ++punkt) {
      SCOPED_TRACE(fmt::format("{}, killed at point {}", wlacz ? "switched on" : "switched off", punkt));
      store::set_setting("settings", {{"lan_full_access", !wlacz}});
      ASSERT_EQ(fs::exists(flag), !wlacz);

      const pid_t child = fork();
      ASSERT_NE(child, -1);
      if (child == 0) {
        int widziane = 0;
        const auto punkt_zabicia = [&] {
          if (++widziane == punkt) _exit(0);
        };
        const auto real = platform::real_file_ops();
        auto& ops = platform::file_ops();
        ops.rename = [&, real](const fs::path& z, const fs::path& na, std::error_code& e) {
          punkt_zabicia();
          real.rename(z, na, e);
          punkt_zabicia();
        };
        ops.remove = [&, real](const fs::path& plik, std::error_code& e) {
          punkt_zabicia();
          const bool usuniety = real.remove(plik, e);
          punkt_zabicia();
          return usuniety;
        };
        // A kill in the middle of a write leaves the file made but empty.
        ops.write = [&, real](const fs::path& plik, std::string_view tresc, std::error_code& e) {
          punkt_zabicia();
          if (++widziane == punkt) {
            real.write(plik, "", e);
            _exit(0);
          }
          real.write(plik, tresc, e);
          punkt_zabicia();
        };
        ops.sync = [&, real](const fs::path& plik, std::error_code& e) {
          punkt_zabicia();
          real.sync(plik, e);
          punkt_zabicia();
        };
        try {
          store::update_settings({{"lan_full_access", false}}, {{"lan_full_access", wlacz}});
        } catch (...) {
          _exit(2);
        }
        _exit(3);
      }
      int status = 0;
      waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_NE(WEXITSTATUS(status), 2);
      dokonczony = WEXITSTATUS(status) == 3;

      const bool zapisany_dostep = store::get_setting("settings").value_or(json::object()).value("lan_full_access", false);
      if (fs::exists(flag)) {
        EXPECT_TRUE(zapisany_dostep);
        EXPECT_EQ(kalvon_test::naprawa::wczytaj_plik(flag), "1");
      }
      if (dokonczony) {
        EXPECT_EQ(zapisany_dostep, wlacz);
        EXPECT_EQ(fs::exists(flag), wlacz);
      }
    }
  }
}
