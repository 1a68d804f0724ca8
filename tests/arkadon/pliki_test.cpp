// Arkadon's uploads as the interface sends them: the body of POST
// "/api/pliki" is the file.
#include "app/pliki.hpp"

#include <gtest/gtest.h>

#include <fstream>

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
