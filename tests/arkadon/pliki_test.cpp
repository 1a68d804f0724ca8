// Arkadon's uploads as the interface sends them: the body of POST
// "/api/pliki" is the file.
#include "app/pliki.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "app/wspolne.hpp"
#include "kalvon_core/product.hpp"
#include "kalvon_core/store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace web = kalvon_core::web;

// Each test on a data folder of its own, its store ready.
class pliki_test : public ::testing::Test {
 protected:
  pliki_test() {
    kalvon_core::product::configure(kalvon_core::product::ARKADON, "test", dir.path().string());
    kalvon_core::store::init();
  }

  // The upload and results routes on a server of their own.
  std::unique_ptr<kalvon_test::TestServer> serwer() {
    auto app = std::make_shared<web::App>();
    arkadon::app::pliki::zarejestruj_trasy(*app, 1 << 20);
    return std::make_unique<kalvon_test::TestServer>(app);
  }

  kalvon_test::TempDir dir;
  kalvon_test::ScopedEnv data{"ARKADON_DATA", (dir / "data").c_str()};
};

TEST_F(pliki_test, an_empty_file_is_taken_like_any_other) {
  const auto server = serwer();

  const auto res = server->client()->Post("/api/pliki?nazwa=pusty.txt", "", "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  const auto record = web::json::parse(res->body, nullptr, false);
  EXPECT_EQ(record.value("nazwa", ""), "pusty.txt");
  EXPECT_EQ(record.value("rozmiar", -1), 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(kalvon_core::store::upload_dir()) / "pusty.txt"));
}

// The page names each upload and removes it by that name on Cancel. The
// removal may reach the program before, or after, the upload's last bytes
// are taken in; either way nothing of the upload stays.
TEST_F(pliki_test, a_cancelled_upload_leaves_nothing_whichever_comes_first) {
  namespace fs = std::filesystem;
  namespace pliki = arkadon::app::pliki;
  const fs::path uploads = kalvon_core::store::upload_dir();
  const auto received = [&](const std::string& name) {
    const fs::path part = dir / name;
    std::ofstream(part) << "%PDF";
    return part;
  };
  const auto status_of = [](auto&& call) {
    try {
      call();
    } catch (const web::HttpError& e) {
      return e.status;
    }
    return 200;
  };

  // The cancel first: the upload that then completes is refused.
  pliki::usun("00000000000000aa");
  const fs::path late = received("late.part");
  EXPECT_EQ(status_of([&] { pliki::przyjmij(late, "ulotka.pdf", "00000000000000aa"); }), 409);
  EXPECT_FALSE(fs::exists(late));

  // The upload first: the cancel removes its record and its file.
  const auto taken = pliki::przyjmij(received("early.part"), "ulotka.pdf", "00000000000000bb");
  EXPECT_EQ(taken.value("id", ""), "00000000000000bb");
  EXPECT_TRUE(fs::exists(uploads / "ulotka.pdf"));
  pliki::usun("00000000000000bb");
  EXPECT_FALSE(kalvon_core::store::get_upload("00000000000000bb"));

  // A name that is not the page's kind of id is refused and its body dropped.
  const fs::path odd = received("odd.part");
  EXPECT_EQ(status_of([&] { pliki::przyjmij(odd, "ulotka.pdf", "../x"); }), 400);
  EXPECT_FALSE(fs::exists(odd));

  EXPECT_TRUE(kalvon_core::store::list_uploads("plik").empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(uploads), fs::directory_iterator()), 0);
}

// What a killed run or a repair left in the upload folder, as the next start
// finds it: parts of uploads in the receiving folder go, whatever their time;
// no whole file is ever deleted. A file that no record names (a repair
// restored an older database, or the run ended between the file's rename
// and its record) comes back to the list under its name on disk, with its
// size and time, once.
TEST_F(pliki_test, the_start_clears_parts_and_takes_unrecorded_files_back) {
  namespace fs = std::filesystem;
  namespace store = kalvon_core::store;
  const fs::path uploads = store::upload_dir();
  const fs::path odbierane = uploads / ".odbierane";
  fs::create_directories(odbierane);
  const auto plik = [](const fs::path& sciezka, const std::string& tresc) {
    std::ofstream(sciezka, std::ios::binary) << tresc;
  };
  plik(odbierane / "przyjmowane-0123456789abcdef.part", "część");
  plik(uploads / "z rekordem.pdf", "a");
  store::add_upload("z", "z rekordem.pdf", (uploads / "z rekordem.pdf").string(), "plik");
  // A record made before the data folder moved names its file elsewhere.
  plik(uploads / "przeniesiony.pdf", "b");
  store::add_upload("p", "przeniesiony.pdf", (dir / "dawne dane" / "uploads" / "przeniesiony.pdf").string(), "plik");
  plik(uploads / "bez rekordu.pdf", "treść");
  const auto tydzien_temu = fs::file_time_type::clock::now() - std::chrono::hours(24 * 7);
  fs::last_write_time(uploads / "bez rekordu.pdf", tydzien_temu);

  arkadon::app::pliki::usun_pozostalosci();
  arkadon::app::pliki::usun_pozostalosci();

  EXPECT_TRUE(fs::is_empty(odbierane));
  for (const char* nazwa : {"z rekordem.pdf", "przeniesiony.pdf", "bez rekordu.pdf"})
    EXPECT_TRUE(fs::is_regular_file(uploads / nazwa)) << nazwa;
  const auto rekordy = store::list_uploads();
  ASSERT_EQ(rekordy.size(), 3u);
  const auto wrocil = std::find_if(rekordy.begin(), rekordy.end(),
                                   [](const auto& r) { return r["filename"] == "bez rekordu.pdf"; });
  ASSERT_NE(wrocil, rekordy.end());
  EXPECT_EQ((*wrocil)["path"], (uploads / "bez rekordu.pdf").string());
  EXPECT_EQ((*wrocil)["kind"], "plik");
  EXPECT_EQ((*wrocil)["size"], 7);
  EXPECT_EQ((*wrocil)["created_at"], arkadon::app::czas_pliku(tydzien_temu));
  EXPECT_EQ((*wrocil)["file_id"].get<std::string>().size(), 16u);
}

// The results list is kept between calls, yet a result added, removed or
// written again shows in it: at once for the first two, which change the
// folder, within a few seconds for the last.
TEST_F(pliki_test, the_results_list_follows_the_output_folder) {
  namespace fs = std::filesystem;
  const auto server = serwer();
  const fs::path output = kalvon_core::store::output_dir();
  fs::create_directories(output);
  const auto list = [&] {
    std::map<std::string, int> sizes;
    const auto res = server->client()->Get("/api/wyniki");
    if (!res || res->status != 200) return sizes;
    for (const auto& entry : web::json::parse(res->body)) sizes[entry["nazwa"]] = entry["rozmiar"];
    return sizes;
  };
  const auto write = [&](const std::string& name, std::size_t size) {
    std::ofstream(output / name, std::ios::binary) << std::string(size, 'x');
  };

  // A folder that has stood still for an hour: its list is kept.
  const auto stood_still = [&] { fs::last_write_time(output, fs::file_time_type::clock::now() - std::chrono::hours(1)); };

  write("a.pdf", 1);
  write("b.pdf", 2);
  stood_still();
  EXPECT_EQ(list(), (std::map<std::string, int>{{"a.pdf", 1}, {"b.pdf", 2}}));
  write("c.pdf", 3);
  EXPECT_EQ(list(), (std::map<std::string, int>{{"a.pdf", 1}, {"b.pdf", 2}, {"c.pdf", 3}}));
  stood_still();
  EXPECT_EQ(list().size(), 3u);
  fs::remove(output / "a.pdf");
  EXPECT_EQ(list(), (std::map<std::string, int>{{"b.pdf", 2}, {"c.pdf", 3}}));
  stood_still();
  EXPECT_EQ(list().size(), 2u);
  write("b.pdf", 20);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (list()["b.pdf"] != 20 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(list(), (std::map<std::string, int>{{"b.pdf", 20}, {"c.pdf", 3}}));
}
