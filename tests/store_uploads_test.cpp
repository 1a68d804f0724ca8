// The upload registry and both retention sweeps, with real files whose
// modification times the tests set.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <cctype>

#include "kalvon_core/product.hpp"
#include "kalvon_core/store.hpp"
#include "support/shape.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace store = kalvon_core::store;
using kalvon_core::json;
using store::Connection;

namespace {

using kalvon_test::has_shape;

// Fixture that configures the product and runs init before each test, so the upload and output
// folders and the tables already exist.
class UploadsTest : public ::testing::Test {
 protected:
  kalvon_test::TempDir dir;
  kalvon_test::ScopedEnv data{"ARKADON_DATA", (dir / "data").c_str()};

  void SetUp() override {
    kalvon_core::product::configure(kalvon_core::product::ARKADON, "test", dir.path().string());
    store::init();
  }

  // A file of `content` in the upload folder, last modified `age` ago.
  std::string upload_file(const std::string& name, std::chrono::hours age = {}, const std::string& content = "x") {
    const fs::path path = fs::path(store::upload_dir()) / name;
    std::ofstream(path, std::ios::binary) << content;
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    return path.string();
  }

  // Same as upload_file, in the output folder and with fixed content.
  std::string output_file(const std::string& name, std::chrono::hours age) {
    const fs::path path = fs::path(store::output_dir()) / name;
    std::ofstream(path, std::ios::binary) << "wynik";
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    return path.string();
  }

  // Overwrites one column with direct SQL, bypassing add_upload, to produce rows add_upload would
  // not write; the column name is pasted into the SQL.
  static void set_column(const std::string& file_id, const std::string& column, const store::Param& value) {
    store::conn([&](Connection& c) {
      c.execute("UPDATE uploads SET " + column + "=? WHERE file_id=?", {value, file_id});
    });
  }

  // The file_id of each record, in the order given.
  static std::vector<std::string> ids(const std::vector<json>& records) {
    std::vector<std::string> result;
    for (const json& record : records) result.push_back(record["file_id"].get<std::string>());
    return result;
  }
};

// n days as hours; for example, days(10) is 240 h.
constexpr std::chrono::hours days(int n) { return std::chrono::hours(24 * n); }

// Sets the modification time of `path` to noon of 1 January `year`, local
// time, also where the standard library's file clock cannot go.
void set_year(const std::string& path, int year) {
  // tm_isdst = -1 lets mktime decide whether summer time applies on that date.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mday = 1;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  // Both mktime calls normalise the same tm and give the same time, used for both the access and
  // the modification time.
  const timespec times[2] = {{std::mktime(&tm), 0}, {std::mktime(&tm), 0}};
  // utimensat sets the times directly, outside std::filesystem's file clock; a failing ASSERT
  // returns only from this helper, not from the test.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

// add_upload measures size from the file on disk (5 bytes for "12345"). sha1 stays empty when none
// is given, and meta is stored as JSON text.
TEST_F(UploadsTest, AddUploadRecordsTheFileAndReplacesAnEarlierRecord) {
  const std::string path = upload_file("ulotka.pdf", {}, "12345");
  store::add_upload("u1", "Ulotka żółta.pdf", path, "pdf", 3, json{{"klient", "Łucja"}, {"strony", {1, 2}}});

  const auto record = store::get_upload("u1");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["filename"], "Ulotka żółta.pdf");
  EXPECT_EQ((*record)["path"], path);
  EXPECT_EQ((*record)["kind"], "pdf");
  EXPECT_EQ((*record)["pages"], 3);
  EXPECT_EQ((*record)["size"], 5);
  EXPECT_EQ((*record)["sha1"], "");
  EXPECT_EQ((*record)["meta"], (json{{"klient", "Łucja"}, {"strony", {1, 2}}}));
  EXPECT_TRUE(has_shape((*record)["created_at"].get<std::string>(), "9999-99-99T99:99:99"));
  // list_uploads returns meta as the stored JSON text, with Polish letters kept as themselves.
  EXPECT_EQ(store::list_uploads()[0]["meta"], R"({"klient":"Łucja","strony":[1,2]})");

  // Recording the same identifier again leaves one row with the new values.
  set_column("u1", "created_at", std::string("2000-01-01T00:00:00"));
  // The re-add omits kind, pages and meta, so they fall back to "", 0 and {}; the path names no
  // file, so size is 0.
  store::add_upload("u1", "inny.pdf", (dir / "nie-ma.pdf").string());
  const auto records = store::list_uploads();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["filename"], "inny.pdf");
  EXPECT_EQ(records[0]["size"], 0) << "no file at the path";
  EXPECT_EQ(records[0]["kind"], "");
  EXPECT_EQ(records[0]["pages"], 0);
  EXPECT_EQ(records[0]["meta"], "{}");
  EXPECT_NE(records[0]["created_at"], "2000-01-01T00:00:00");
}

// Stored and read back as it may be shown: also a record an older version
// stored with the name as it came.
TEST_F(UploadsTest, DisplayNameLosesControlsOnTheWayInAndOut) {
  // U+202E, the right-to-left override, must be replaced by "_" before the name is stored.
  store::add_upload("nowy", "Faktura\u202Efdp.exe", "");
  store::add_upload("stary", "x.pdf", "");
  // A row written directly, bypassing add_upload's cleaning; on reading, CR LF becomes one
  // underscore and U+2066 another, giving a_b_.pdf.
  set_column("stary", "filename", std::string("a\r\nb\u2066.pdf"));

  const auto stored = store::conn(
      [](Connection& c) { return c.query("SELECT filename FROM uploads WHERE file_id='nowy'"); });
  EXPECT_EQ(stored.at(0)["filename"], "Faktura_fdp.exe");
  EXPECT_EQ(store::get_upload("nowy").value()["filename"], "Faktura_fdp.exe");
  EXPECT_EQ(store::get_upload("stary").value()["filename"], "a_b_.pdf");
  for (const json& record : store::list_uploads())
    EXPECT_EQ(record["filename"], record["file_id"] == "nowy" ? "Faktura_fdp.exe" : "a_b_.pdf");
}

// Each failure is raised before any row is written: meta with invalid UTF-8 gives type_error, NaN
// gives invalid_argument, and a folder path gives filesystem_error when its size is measured.
TEST_F(UploadsTest, AddUploadThatFailsWritesNoRow) {
  // A meta that cannot be written as JSON.
  EXPECT_THROW(store::add_upload("zly", "a.pdf", "", "", 0, json{{"x", std::string("\xff")}}), json::type_error);
  EXPECT_THROW(store::add_upload("nan", "a.pdf", "", "", 0, json{{"x", {std::nan("")}}}), std::invalid_argument);
  // A path that exists but cannot be measured as a file.
  EXPECT_THROW(store::add_upload("folder", "a.pdf", store::upload_dir()), fs::filesystem_error);
  EXPECT_TRUE(store::list_uploads().empty());
}

// An unknown id gives nullopt. Empty, NULL, non-JSON and too deeply nested meta decode to an empty
// object; any valid JSON, even an array or a bare number, comes back as it is.
TEST_F(UploadsTest, GetUploadDecodesMeta) {
  EXPECT_EQ(store::get_upload("nieznany"), std::nullopt);
  struct Case {
    store::Param stored;
    json decoded;
  } cases[] = {
      {std::string(""), json::object()},          {nullptr, json::object()},
      {std::string("to nie json"), json::object()}, {std::string("[1,\"ą\"]"), json::array({1, "ą"})},
      {std::string("7"), 7},                       {std::string(R"({"a":{"b":null}})"), {{"a", {{"b", nullptr}}}}},
      // Nesting far too deep to write out again counts as text that is not JSON.
      {std::string(100'000, '[') + std::string(100'000, ']'), json::object()},
  };
  store::add_upload("u", "u.pdf", "");
  for (const Case& c : cases) {
    set_column("u", "meta", c.stored);
    EXPECT_EQ(store::get_upload("u").value()["meta"], c.decoded) << c.decoded.dump();
  }
}

TEST_F(UploadsTest, ListUploadsFiltersByKindNewestFirstWithinTheLimit) {
  store::conn([](Connection& c) {
    // 502 rows with created_at one second apart (for example, i = 501 gives 00:08:21); odd i are
    // pdf and even i are obraz.
    for (int i = 0; i < 502; ++i) {
      const std::string stamp = fmt::format("2024-01-01T{:02}:{:02}:{:02}", i / 3600, i / 60 % 60, i % 60);
      c.execute("INSERT INTO uploads(file_id, filename, path, kind, created_at) VALUES(?,?,?,?,?)",
                {fmt::format("id{:03}", i), "f.pdf", "", std::string(i % 2 ? "pdf" : "obraz"), stamp});
    }
  });
  const auto all = store::list_uploads();
  ASSERT_EQ(all.size(), 500u);
  // The default limit of 500, newest first, yields id501 down to id002, leaving out id000 and
  // id001.
  EXPECT_EQ(all.front()["file_id"], "id501");
  EXPECT_EQ(all.back()["file_id"], "id002");
  EXPECT_EQ(all.front()["meta"], "{}");
  // An empty kind and nullopt both mean no filter by kind.
  EXPECT_EQ(store::list_uploads("", 3), store::list_uploads(std::nullopt, 3)) << "empty kind lists every kind";
  EXPECT_EQ(ids(store::list_uploads("pdf", 2)), (std::vector<std::string>{"id501", "id499"}));
  // A limit of -1 means no limit: the even ids 0 to 500 are 251 obraz rows.
  EXPECT_EQ(store::list_uploads("obraz", -1).size(), 251u);
  EXPECT_EQ(store::list_uploads(std::nullopt, -1).size(), 502u);
  EXPECT_TRUE(store::list_uploads("brak").empty());
}

// An unknown id, a missing file and a path naming a folder are all no error; passing false keeps
// the file on disk.
TEST_F(UploadsTest, DeleteUploadRemovesTheRowAndOptionallyTheFile) {
  const std::string kept = upload_file("zostaje.pdf");
  const std::string removed = upload_file("znika.pdf");
  store::add_upload("zostaje", "zostaje.pdf", kept);
  store::add_upload("znika", "znika.pdf", removed);
  store::add_upload("zniknal", "zniknal.pdf", (dir / "zniknal.pdf").string());
  store::add_upload("folder", "folder", "");
  set_column("folder", "path", store::branding_dir());

  store::delete_upload("nieznany");
  store::delete_upload("zostaje", false);
  store::delete_upload("znika");
  store::delete_upload("zniknal");
  store::delete_upload("folder");

  EXPECT_TRUE(store::list_uploads().empty());
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(removed));
  EXPECT_TRUE(fs::is_directory(store::branding_dir())) << "a record naming a folder never takes the folder";
}

// The sweep removes rows not in use whose file is older than the given days or no longer exists,
// and returns the count removed. Rows with an empty or NULL path stay, even with an old
// created_at, so age is judged by the file.
TEST_F(UploadsTest, CleanupUploadsRemovesOldAndVanishedUploadsNotInUse) {
  store::add_upload("stary", "a.pdf", upload_file("stary.pdf", days(10)));
  store::add_upload("stary-w-uzyciu", "b.pdf", upload_file("uzywany.pdf", days(400)));
  store::add_upload("nowy", "c.pdf", upload_file("nowy.pdf", days(1)));
  store::add_upload("zniknal", "d.pdf", (fs::path(store::upload_dir()) / "zniknal.pdf").string());
  store::add_upload("bez-sciezki", "e.pdf", "");
  set_column("bez-sciezki", "created_at", std::string("1999-01-01T00:00:00"));
  store::add_upload("sciezka-null", "f.pdf", "");
  set_column("sciezka-null", "path", nullptr);

  // With 7 days, stary (10 days old) and zniknal (file missing) go; the 400-day file is in use and
  // stays.
  EXPECT_EQ(store::cleanup_uploads(7, {"stary-w-uzyciu"}), 2);
  // Four remain: stary-w-uzyciu, nowy, bez-sciezki and sciezka-null.
  EXPECT_EQ(ids(store::list_uploads(std::nullopt, -1)).size(), 4u);
  EXPECT_EQ(store::get_upload("stary"), std::nullopt);
  EXPECT_EQ(store::get_upload("zniknal"), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::path(store::upload_dir()) / "stary.pdf"));
  EXPECT_TRUE(fs::exists(fs::path(store::upload_dir()) / "uzywany.pdf"));

  // Zero days: everything not in use whose file is older than the sweep goes.
  EXPECT_EQ(store::cleanup_uploads(0, {"stary-w-uzyciu"}), 1);
  EXPECT_EQ(store::get_upload("nowy"), std::nullopt);
  EXPECT_TRUE(store::get_upload("bez-sciezki"));
  EXPECT_TRUE(store::get_upload("sciezka-null"));

  // A negative number puts the cut-off into the future.
  store::add_upload("swiezy", "g.pdf", upload_file("swiezy.pdf"));
  fs::last_write_time(fs::path(store::upload_dir()) / "swiezy.pdf", fs::file_time_type::clock::now() + days(1));
  // The cut-off lies two days ahead, so both the file dated tomorrow and the 400-day file, no
  // longer in use, go: 2 removed, with the two pathless rows left.
  EXPECT_EQ(store::cleanup_uploads(-2, {}), 2);
  EXPECT_EQ(store::list_uploads().size(), 2u);
}

// Files dated past 2262 or before 1882, beyond the standard file clock, are
// judged by their dates like any other and stop no sweep.
TEST_F(UploadsTest, SweepsTakeFileTimesBeyondTheFileClock) {
  // created_at values in 2030 fix the newest-first order przyszly, stary, dawny, so the 2300-dated
  // file is met first.
  store::add_upload("dawny", "a.pdf", upload_file("dawny.pdf"));
  store::add_upload("stary", "b.pdf", upload_file("stary.pdf", days(10)));
  store::add_upload("przyszly", "c.pdf", upload_file("przyszly.pdf"));
  // Newest first: the sweep meets the future-dated file before the others.
  set_column("dawny", "created_at", std::string("2030-01-01T00:00:00"));
  set_column("stary", "created_at", std::string("2030-01-02T00:00:00"));
  set_column("przyszly", "created_at", std::string("2030-01-03T00:00:00"));
  set_year(upload_file("przyszly.pdf"), 2300);
  set_year(upload_file("dawny.pdf"), 1700);
  // dawny (1700) and stary (10 days old) are removed; przyszly, dated 2300, stays.
  EXPECT_EQ(store::cleanup_uploads(7, {}), 2);
  EXPECT_EQ(ids(store::list_uploads()), std::vector<std::string>{"przyszly"});

  set_year(output_file("przyszly.pdf", {}), 2300);
  set_year(output_file("dawny.pdf", {}), 1700);
  output_file("stary.pdf", days(10));
  // The output sweep gives the same result on files dated the same way.
  EXPECT_EQ(store::cleanup_output(7, {}), 2);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(store::output_dir())) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{"przyszly.pdf"});
}

TEST_F(UploadsTest, CleanupUploadsEndsQuietlyOnAFailure) {
  store::add_upload("stary", "a.pdf", upload_file("stary.pdf", days(10)));
  fs::remove(store::db_path());
  // With the database path turned into a folder, the sweep returns 0 instead of throwing.
  fs::create_directory(store::db_path());  // the database can no longer be opened
  EXPECT_EQ(store::cleanup_uploads(7, {}), 0);
}

TEST_F(UploadsTest, CleanupOutputRemovesOldResultsNotInUse) {
  output_file("stary.pdf", days(10));
  output_file("nowy.pdf", days(1));
  output_file("w-uzyciu.pdf", days(30));
  fs::create_directory(fs::path(store::output_dir()) / "podfolder");
  fs::last_write_time(fs::path(store::output_dir()) / "podfolder", fs::file_time_type::clock::now() - days(30));
  const fs::path outside = dir / "poza.pdf";
  std::ofstream(outside) << "x";
  fs::last_write_time(outside, fs::file_time_type::clock::now() - days(30));
  fs::create_symlink(outside, fs::path(store::output_dir()) / "link.pdf");

  // Zero or negative days remove nothing from the output folder, unlike cleanup_uploads.
  EXPECT_EQ(store::cleanup_output(0, {}), 0);
  EXPECT_EQ(store::cleanup_output(-5, {}), 0);
  EXPECT_TRUE(fs::exists(fs::path(store::output_dir()) / "stary.pdf"));

  // stary.pdf and link.pdf go (2); the new file, the file in use and the old subfolder stay, and
  // the link's target outside the folder is kept.
  EXPECT_EQ(store::cleanup_output(7, {"w-uzyciu.pdf"}), 2);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(store::output_dir())) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"nowy.pdf", "w-uzyciu.pdf", "podfolder"}));
  EXPECT_TRUE(fs::exists(outside)) << "the link goes, not the file it points to";

  fs::remove_all(store::output_dir());
  // A missing output folder makes the sweep return 0 without throwing.
  EXPECT_EQ(store::cleanup_output(7, {}), 0);
}
