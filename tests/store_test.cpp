// The store's folders, start-up, connection scope and settings, on real
// SQLite databases in temporary folders.
#include "kalvon_core/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <ctime>
#include <set>
#include <fstream>
#include <limits>
#include <cctype>
#include <sstream>
#include <thread>

#include "kalvon_core/errors.hpp"
#include "kalvon_core/product.hpp"
#include "support/shape.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace store = kalvon_core::store;
using kalvon_core::json;
using store::Connection;

namespace {

using kalvon_test::has_shape;

// Fixture for each store test: a fresh temporary folder, ARKADON_DATA pointed at its "data"
// subfolder, and the ARKADON product configured before the test body. Members are initialised in
// declaration order, so dir must come before data, data_dir and flag.
class StoreTest : public ::testing::Test {
 protected:
  kalvon_test::TempDir dir;
  // Points ARKADON_DATA at dir/data without creating that folder, which
  // FoldersFollowTheDataVariable relies on when it checks that nothing appears on disk.
  kalvon_test::ScopedEnv data{"ARKADON_DATA", (dir / "data").c_str()};
  fs::path data_dir = dir / "data";
  // The network-access flag file; the settings tests compare whether it exists with the stored
  // lan_full_access value.
  fs::path flag = data_dir / "lan_enabled";

  void SetUp() override {
    // The product must be configured before any store function runs; StoreWithoutProduct shows
    // that data_dir and init throw runtime_error without it.
    kalvon_core::product::configure(kalvon_core::product::ARKADON, "test", kalvon_core::utf8_text(dir.path()));
  }

  std::vector<std::string> column_names(const std::string& table) {
    return store::conn([&](Connection& c) {
      std::vector<std::string> names;
      for (const json& column : c.query("PRAGMA table_info(" + table + ")"))
        names.push_back(column["name"].get<std::string>());
      return names;
    });
  }

  // Reads a setting's stored text without JSON decoding, so tests see exactly what set_setting
  // wrote; "<brak>" marks a missing row.
  std::string raw_setting(const std::string& key) {
    auto rows = store::conn([&](Connection& c) { return c.query("SELECT value FROM settings WHERE key=?", {key}); });
    return rows.empty() ? "<brak>" : rows[0]["value"].get<std::string>();
  }
};

}  // namespace

TEST_F(StoreTest, FoldersFollowTheDataVariable) {
  EXPECT_EQ(store::data_dir(), kalvon_core::utf8_text(data_dir));
  EXPECT_EQ(store::upload_dir(), kalvon_core::utf8_text(data_dir / "uploads"));
  EXPECT_EQ(store::output_dir(), kalvon_core::utf8_text(data_dir / "output"));
  EXPECT_EQ(store::backup_dir(), kalvon_core::utf8_text(data_dir / "backups"));
  EXPECT_EQ(store::branding_dir(), kalvon_core::utf8_text(data_dir / "branding"));
  EXPECT_EQ(store::db_path(), kalvon_core::utf8_text(data_dir / "arkadon.sqlite"));
  EXPECT_FALSE(fs::exists(data_dir)) << "folder functions create nothing";

  // A second variable value within the same test changes db_path at once, so the paths are worked
  // out from the variable on each call.
  kalvon_test::ScopedEnv moved("ARKADON_DATA", (dir / "inne").c_str());
  EXPECT_EQ(store::db_path(), kalvon_core::utf8_text(dir / "inne" / "arkadon.sqlite"));
}

// Runs init twice on one folder; the second run must neither change the schema nor drop rows
// already stored.
TEST_F(StoreTest, InitPreparesAnEmptyDataFolderAndIsIdempotent) {
  store::init();
  for (const char* folder : {"uploads", "output", "backups", "branding"})
    EXPECT_TRUE(fs::is_directory(data_dir / kalvon_core::utf8_path(folder))) << folder;
  EXPECT_TRUE(fs::is_regular_file(kalvon_core::utf8_path(store::db_path())));
  // A fresh store with no stored settings leaves no network flag.
  EXPECT_FALSE(fs::exists(flag));
  const std::vector<std::string> upload_columns = {"file_id", "filename", "path",  "kind",      "pages",
                                                   "size",    "sha1",     "meta",  "created_at"};
  EXPECT_EQ(column_names("uploads"), upload_columns);
  EXPECT_EQ(column_names("settings"), (std::vector<std::string>{"key", "value"}));

  // A value stored between the two init calls; reading it back afterwards proves the second init
  // keeps data.
  store::set_setting("x", 1);
  store::init();
  EXPECT_EQ(column_names("uploads"), upload_columns);
  EXPECT_EQ(store::get_setting("x"), json(1));
}

// Builds an uploads table that lacks kind, size, sha1 and meta, holding one row. init must append
// the missing columns after the existing ones, which keep their places.
TEST_F(StoreTest, InitAddsColumnsMissingFromAnOlderUploadsTable) {
  fs::create_directories(data_dir);
  {
    Connection old(store::db_path());
    old.exec(
        "CREATE TABLE uploads (file_id TEXT PRIMARY KEY, filename TEXT, path TEXT, pages INTEGER, created_at TEXT);"
        "INSERT INTO uploads VALUES('a', 'a.pdf', '/tmp/a.pdf', 2, '2024-01-01T10:00:00');");
    old.commit();
  }
  store::init();
  EXPECT_EQ(column_names("uploads"), (std::vector<std::string>{"file_id", "filename", "path", "pages", "created_at",
                                                               "kind", "size", "sha1", "meta"}));
  const auto record = store::get_upload("a");
  ASSERT_TRUE(record);
  // The row from before the migration reads back with an empty kind, zero size, empty sha1 and
  // meta decoded to an empty object.
  EXPECT_EQ((*record)["kind"], "");
  EXPECT_EQ((*record)["size"], 0);
  EXPECT_EQ((*record)["sha1"], "");
  EXPECT_EQ((*record)["meta"], json::object());
  // list_uploads hands meta back as the stored text "{}", whereas get_upload decodes it.
  EXPECT_EQ(store::list_uploads()[0]["meta"], "{}");
}

TEST_F(StoreTest, ConnCommitsOnReturnAndDiscardsAFailedBlock) {
  store::init();
  // conn returns whatever the callback returns, here the count of changed rows from execute, and
  // commits when the callback returns normally.
  const int changed = store::conn([](Connection& c) {
    return c.execute("INSERT INTO settings(key, value) VALUES('zostaje', '1')");
  });
  EXPECT_EQ(changed, 1);

  // A throw inside the block rolls back both the insert and the update, and the exception reaches
  // the caller unchanged.
  EXPECT_THROW(store::conn([](Connection& c) {
                 c.exec("CREATE TABLE szablony (nazwa TEXT)");
                 c.execute("INSERT INTO settings(key, value) VALUES('znika', '1')");
                 c.execute("UPDATE settings SET value='2' WHERE key='zostaje'");
                 // Data statements run inside an open transaction, which is what the rollback
                 // below depends on.
                 EXPECT_TRUE(c.in_transaction());
                 throw std::logic_error("przerwany blok");
               }),
               std::logic_error);
  EXPECT_EQ(store::get_setting("znika"), std::nullopt);
  // Still 1: the update to '2' was rolled back along with the insert.
  EXPECT_EQ(store::get_setting("zostaje"), json(1));
  // Schema statements do not join the transaction, so the table stays.
  EXPECT_EQ(column_names("szablony"), std::vector<std::string>{"nazwa"});

  // A failing statement ends the block like any other failure.
  EXPECT_THROW(store::conn([](Connection& c) {
                 c.execute("INSERT INTO settings(key, value) VALUES('znika', '1')");
                 // The settings table rejects a NULL value, conn raises SqliteError, and the
                 // insert before it in the same block is discarded too.
                 c.execute("INSERT INTO settings(key, value) VALUES('bez_wartosci', NULL)");
               }),
               store::SqliteError);
  EXPECT_EQ(store::get_setting("znika"), std::nullopt);
}

// Parameters bind by position, and each row comes back as a JSON object keyed by the column
// aliases, with text, integer, real and NULL mapped to string, integer, double and null.
TEST_F(StoreTest, RowsAreAddressedByColumnNameWithTheirTypes) {
  store::init();
  const auto rows = store::conn([](Connection& c) {
    return c.query("SELECT ? AS tekst, ? AS liczba, ? AS ulamek, ? AS nic", {std::string("żółw"), 42, 2.5, nullptr});
  });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (json{{"tekst", "żółw"}, {"liczba", 42}, {"ulamek", 2.5}, {"nic", nullptr}}));
  // The integer must stay a JSON integer, not become a floating-point number.
  EXPECT_TRUE(rows[0]["liczba"].is_number_integer());

  try {
    store::conn([](Connection& c) { c.query("SELECT * FROM nie_ma_takiej"); });
    FAIL() << "no exception";
  } catch (const store::SqliteError& error) {
    // Selecting from a missing table fails with the plain SQLITE_ERROR code, available through
    // code().
    EXPECT_EQ(error.code(), SQLITE_ERROR);
  }
}

// The outer block holds a write transaction after its insert. A nested conn opens another
// connection with a 50 ms busy timeout, and its write must give up instead of waiting for ever.
TEST_F(StoreTest, WriterWaitingLongerThanTheBusyTimeoutFailsBusy) {
  store::init();
  store::conn([](Connection& holder) {
    holder.execute("INSERT INTO settings(key, value) VALUES('pierwszy', '1')");
    try {
      store::conn([](Connection& c) { c.execute("INSERT INTO settings(key, value) VALUES('drugi', '2')"); },
                  std::chrono::milliseconds(50));
      ADD_FAILURE() << "the second writer did not wait";
    } catch (const store::SqliteError& error) {
      // Masking with 0xFF keeps only SQLite's primary result code, so an extended busy code still
      // matches SQLITE_BUSY.
      EXPECT_EQ(error.code() & 0xFF, SQLITE_BUSY);
    }
  });
  // The outer write still commits because the inner failure was caught inside its block; the inner
  // write is lost.
  EXPECT_EQ(store::get_setting("pierwszy"), json(1));
  EXPECT_EQ(store::get_setting("drugi"), std::nullopt);
}

// Four threads each store 25 distinct keys and do 25 read-modify-write updates of the shared
// "settings" map.
TEST_F(StoreTest, ConcurrentWritersLoseNothing) {
  store::init();
  constexpr int threads = 4, writes = 25;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < writes; ++i) {
        store::set_setting("w" + std::to_string(t) + "-" + std::to_string(i), i);
        // The defaults permit only t0 to t3. Each call sets this thread's counter to i+1, so its
        // last call leaves the counter at 25, provided no other thread's update overwrites it with
        // an older map.
        store::update_settings({{"t0", 0}, {"t1", 0}, {"t2", 0}, {"t3", 0}}, {{"t" + std::to_string(t), i + 1}});
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const auto count = store::conn([](Connection& c) { return c.query("SELECT count(*) AS n FROM settings")[0]["n"]; });
  // 4 × 25 distinct w keys plus the single "settings" row gives 101 rows.
  EXPECT_EQ(count, threads * writes + 1);
  // Each thread's last update survives the others' read-modify-write.
  EXPECT_EQ(store::settings(json::object()), (json{{"t0", writes}, {"t1", writes}, {"t2", writes}, {"t3", writes}}));
}

// Covers null, bool, zero, a negative number, a float, an empty string, Polish text, an array and
// a nested object; each must read back equal to what was stored.
TEST_F(StoreTest, SettingsRoundTripAndKeepPolishLettersAsThemselves) {
  store::init();
  const json values[] = {nullptr, true, 0, -7, 2.5, "", "zażółć gęślą jaźń", json::array({1, "a"}),
                         json{{"b", 1}, {"a", {{"ą", nullptr}}}}};
  for (const json& value : values) {
    store::set_setting("k", value);
    EXPECT_EQ(store::get_setting("k"), value) << value.dump();
  }
  store::set_setting("k", "Łódź");
  EXPECT_EQ(raw_setting("k"), "\"Łódź\"");

  EXPECT_EQ(store::get_setting("brak"), std::nullopt);
  // A fallback given to get_setting comes back for a missing key.
  EXPECT_EQ(store::get_setting("brak", json("zapas")), json("zapas"));
  store::conn([](Connection& c) { c.execute("INSERT INTO settings(key, value) VALUES('zly', '{nie json')"); });
  // Text that does not parse as JSON is treated like a missing key: the fallback is returned and
  // nothing is thrown.
  EXPECT_EQ(store::get_setting("zly", json(5)), json(5));
  // Nesting far too deep to write out again counts as text that is not JSON.
  store::conn([](Connection& c) {
    c.execute("INSERT INTO settings(key, value) VALUES('gleboki', ?)",
              {std::string(100'000, '[') + std::string(100'000, ']')});
  });
  EXPECT_EQ(store::get_setting("gleboki", json(6)), json(6));

  // Text that is not UTF-8 cannot be written as JSON: nothing is stored.
  EXPECT_THROW(store::set_setting("k", std::string("\xff\xfe")), json::type_error);
  // The earlier value is untouched, so the value is written out as JSON before anything is stored.
  EXPECT_EQ(raw_setting("k"), "\"Łódź\"");
  // Nor can a number that is not finite, wherever it stands.
  const double infinity = std::numeric_limits<double>::infinity();
  // NaN, infinity and negative infinity nested inside an array in an object each raise
  // invalid_argument and leave the stored row as it was.
  for (const json& value : {json(std::nan("")), json(infinity), json{{"a", {1, -infinity}}}}) {
    EXPECT_THROW(store::set_setting("k", value), std::invalid_argument);
    EXPECT_EQ(raw_setting("k"), "\"Łódź\"");
  }

  store::delete_setting("k");
  // Deleting a key that is already gone is no error.
  store::delete_setting("k");
  EXPECT_EQ(store::get_setting("k"), std::nullopt);
}

// Each case first rewrites the flag, so its presence afterwards shows what storing "settings" did.
// The flag stays only when the value is an object whose lan_full_access is truthy: true, 1, or a
// non-empty string, even "0". False, "", an empty object, null, a missing key or a value that is
// not an object all remove it.
TEST_F(StoreTest, SavingProgramSettingsBringsTheNetworkFlagInLine) {
  store::init();
  struct Case {
    json value;
    bool flag;
  } cases[] = {
      {{{"lan_full_access", true}}, true},   {{{"lan_full_access", false}}, false},
      {{{"lan_full_access", "0"}}, true},    {{{"lan_full_access", 1}}, true},
      {{{"lan_full_access", ""}}, false},    {{{"lan_full_access", json::object()}}, false},
      {{{"lan_full_access", nullptr}}, false}, {{{"inne", true}}, false},
      {json::array({"lan_full_access"}), false}, {true, false},
  };
  for (const Case& c : cases) {
    // Recreates the flag with the text "1" before each case.
    std::ofstream(flag) << "1";
    store::set_setting("settings", c.value);
    EXPECT_EQ(fs::exists(flag), c.flag) << c.value.dump();
  }

  // An existing flag is left as it is; other keys do not touch it.
  std::ofstream(flag) << "własny";
  store::set_setting("settings", {{"lan_full_access", true}});
  EXPECT_EQ(kalvon_test::read_text(flag), "własny");
  fs::remove(flag);
  // With the flag gone, storing a truthy lan_full_access creates it with the text "1".
  store::set_setting("settings", {{"lan_full_access", true}});
  EXPECT_EQ(kalvon_test::read_text(flag), "1");
  // Only the "settings" key drives the flag, so lan_full_access false under another key leaves it
  // in place.
  store::set_setting("inne", {{"lan_full_access", false}});
  EXPECT_TRUE(fs::exists(flag));

  // Deleting the settings leaves the flag until the next start.
  store::delete_setting("settings");
  EXPECT_TRUE(fs::exists(flag));
  // init works out the flag again from the stored settings, and with the row deleted it removes
  // the flag.
  store::init();
  EXPECT_FALSE(fs::exists(flag));
}

// init creates the flag from a stored map, and removes it when the stored text is no longer valid
// JSON.
TEST_F(StoreTest, InitCreatesTheFlagFromStoredSettings) {
  store::init();
  store::set_setting("settings", {{"lan_full_access", true}});
  fs::remove(flag);
  store::init();
  EXPECT_EQ(kalvon_test::read_text(flag), "1");

  // Corrupted text counts as no settings at all.
  store::conn([](Connection& c) { c.execute("UPDATE settings SET value='{zepsute' WHERE key='settings'"); });
  store::init();
  EXPECT_FALSE(fs::exists(flag));
}

// settings(defaults) starts from the defaults and lays the stored keys over them. The checks
// compare dump() text, so key order matters as well as content.
TEST_F(StoreTest, SettingsOverlayStoredValuesOnDefaults) {
  store::init();
  const json defaults = {{"a", 0}, {"b", 5}};
  EXPECT_EQ(store::settings(defaults).dump(), defaults.dump());

  store::set_setting("settings", {{"z", 2}, {"a", 1}});
  // a is replaced by its stored 1, b keeps its default 5, and z, which the defaults lack, follows
  // after them.
  EXPECT_EQ(store::settings(defaults).dump(), R"({"a":1,"b":5,"z":2})");

  // Falsy stored values (null, false, 0, "", an empty array) count as no settings, and the
  // defaults come back unchanged.
  for (const json& false_like : {json(nullptr), json(false), json(0), json(""), json::array()}) {
    store::set_setting("settings", false_like);
    EXPECT_EQ(store::settings(defaults).dump(), defaults.dump()) << false_like.dump();
  }
  store::conn([](Connection& c) { c.execute("UPDATE settings SET value='{zepsute' WHERE key='settings'"); });
  EXPECT_EQ(store::settings(defaults).dump(), defaults.dump());

  // A non-empty array is neither falsy nor a map, so settings throws runtime_error with the
  // message checked below.
  store::set_setting("settings", json::array({1}));
  try {
    store::settings(defaults);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Zapisane ustawienia programu mają niewłaściwą postać (oczekiwano mapy).");
  }
}

// Without an explicit set, only keys present in the defaults may change. The result is the
// defaults overlaid with the stored map and then with the permitted changes, and the whole map is
// stored.
TEST_F(StoreTest, UpdateSettingsChangesOnlyPermittedKeysAndStoresTheWholeMap) {
  store::init();
  const json defaults = {{"motyw", "jasny"}, {"dni", 30}, {"lan_full_access", false}};
  store::set_setting("settings", {{"stary", 1}});

  const json result = store::update_settings(defaults, {{"dni", 7}, {"obcy", 1}});
  // dni goes from 30 to 7, obcy is ignored, and the stored extra key stary is kept after the
  // default keys.
  EXPECT_EQ(result.dump(), R"({"motyw":"jasny","dni":7,"lan_full_access":false,"stary":1})");
  EXPECT_EQ(store::get_setting("settings")->dump(), result.dump());

  // An explicit set may name keys the defaults lack, and only those change.
  const json extended = store::update_settings(defaults, {{"dni", 1}, {"obcy", 2}}, std::set<std::string>{"obcy"});
  // dni stays 7 because only obcy was permitted; obcy is added at the end.
  EXPECT_EQ(extended.dump(), R"({"motyw":"jasny","dni":7,"lan_full_access":false,"stary":1,"obcy":2})");

  // An empty set changes nothing, yet the map is stored and the flag follows it.
  store::set_setting("settings", {{"lan_full_access", true}});
  fs::remove(flag);
  const json unchanged = store::update_settings(defaults, {{"lan_full_access", false}}, std::set<std::string>{});
  // The stored true wins over the default false, and the empty set blocks the requested false.
  EXPECT_EQ(unchanged["lan_full_access"], true);
  EXPECT_TRUE(fs::exists(flag));

  // null changes are treated as no changes, so the stored map comes back as it is.
  EXPECT_EQ(store::update_settings(defaults, nullptr)["lan_full_access"], true);

  const json before = *store::get_setting("settings");
  try {
    // An array is not a map of names to values, so update_settings rejects it with UserError, and
    // the stored map stays as before.
    store::update_settings(defaults, json::array({"dni", 1}));
    FAIL() << "no exception";
  } catch (const kalvon_core::errors::UserError& error) {
    EXPECT_STREQ(error.what(),
                 "Nie udało się zapisać ustawień: przesłane dane nie mają postaci listy nazw i wartości. Odśwież "
                 "okno programu i spróbuj ponownie.");
  }
  EXPECT_EQ(store::get_setting("settings"), before);
}

// In a zone five and a half hours east of Greenwich local time and UTC
// never share their hour and minute, so the clock read can only be local.
// (Under Wine the C runtime's reading of TZ is not Windows' own, so there
// only the form is checked.)
TEST_F(StoreTest, NowIsLocalTimeToTheSecond) {
  EXPECT_TRUE(has_shape(store::now(), "9999-99-99T99:99:99")) << store::now();
#ifndef _WIN32
  // Formats t + offset seconds as UTC in now()'s form; with the zone's offset this gives the local
  // wall-clock text for t.
  auto utc_plus = [](std::time_t t, std::time_t offset) {
    const std::time_t shifted = t + offset;
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", std::gmtime(&shifted));
    return std::string(text);
  };
  {
    // In the POSIX TZ syntax the sign is inverted, so "XYZ-5:30" is 5 h 30 min east of UTC.
    kalvon_test::ScopedEnv tz("TZ", "XYZ-5:30");
    // Makes the C runtime reread TZ before now() is called.
    tzset();
    const std::time_t before = std::time(nullptr);
    const std::string text = store::now();
    const std::time_t after = std::time(nullptr);
    std::set<std::string> local;
    // now() may fall in any second between the two time() readings, so every candidate second is
    // collected, each shifted by 5×3600 + 30×60 = 19800 s.
    for (std::time_t t = before; t <= after; ++t) local.insert(utc_plus(t, 5 * 3600 + 30 * 60));
    EXPECT_TRUE(local.contains(text)) << text << " at UTC " << utc_plus(before, 0);
  }
  // Rereads TZ after the block so the C runtime sees the variable as it now stands.
  tzset();
#endif
}

TEST(StoreWithoutProduct, FunctionsFailWithTheProductError) {
  // Each test runs in its own process, so nothing has configured a product.
  if (kalvon_core::product::configured()) GTEST_SKIP() << "a product is configured in this process";
  EXPECT_THROW(store::data_dir(), std::runtime_error);
  EXPECT_THROW(store::init(), std::runtime_error);
}
