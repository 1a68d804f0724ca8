// Arkadon's uploads as the interface sends them: the body of POST
// "/api/pliki" is the file.
#include "app/pliki.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "kalvon_core/product.hpp"
#include "kalvon_core/store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace web = kalvon_core::web;

TEST(pliki_test, an_empty_file_is_taken_like_any_other) {
  kalvon_test::TempDir dir;
  kalvon_test::ScopedEnv data{"ARKADON_DATA", (dir / "data").c_str()};
  kalvon_core::product::configure(kalvon_core::product::ARKADON, "test", dir.path().string());
  kalvon_core::store::init();
  auto app = std::make_shared<web::App>();
  arkadon::app::pliki::zarejestruj_trasy(*app, 1 << 20);
  kalvon_test::TestServer server(app);

  const auto res = server.client()->Post("/api/pliki?nazwa=pusty.txt", "", "application/octet-stream");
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
TEST(pliki_test, a_cancelled_upload_leaves_nothing_whichever_comes_first) {
  namespace fs = std::filesystem;
  namespace pliki = arkadon::app::pliki;
  kalvon_test::TempDir dir;
  kalvon_test::ScopedEnv data{"ARKADON_DATA", (dir / "data").c_str()};
  kalvon_core::product::configure(kalvon_core::product::ARKADON, "test", dir.path().string());
  kalvon_core::store::init();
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

// The results list is kept between calls, yet a result added, removed or
// written again shows in it: at once for the first two, which change the
// folder, within a few seconds for the last.
TEST(pliki_test, the_results_list_follows_the_output_folder) {
  namespace fs = std::filesystem;
  kalvon_test::TempDir dir;
  kalvon_test::ScopedEnv data{"ARKADON_DATA", (dir / "data").c_str()};
  kalvon_core::product::configure(kalvon_core::product::ARKADON, "test", dir.path().string());
  kalvon_core::store::init();
  auto app = std::make_shared<web::App>();
  arkadon::app::pliki::zarejestruj_trasy(*app, 1 << 20);
  kalvon_test::TestServer server(app);
  const fs::path output = kalvon_core::store::output_dir();
  fs::create_directories(output);
  const auto list = [&] {
    std::map<std::string, int> sizes;
    const auto res = server.client()->Get("/api/wyniki");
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
