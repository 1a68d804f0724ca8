// Arkadon's uploads as the interface sends them: the body of POST
// "/api/pliki" is the file.
#include "app/pliki.hpp"

#include <gtest/gtest.h>

#include "kalvon_core/product.hpp"
#include "kalvon_core/store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace web = kalvon_core::web;

TEST(pliki_test, an_empty_file_is_taken_like_any_other) {
  // A real store under a temporary data folder, with the upload routes served through a test
  // server, so the empty body travels over HTTP.
  kalvon_test::TempDir dir;
  kalvon_test::ScopedEnv data{"ARKADON_DATA", (dir / "data").c_str()};
  kalvon_core::product::configure(kalvon_core::product::ARKADON, "test", dir.path().string());
  kalvon_core::store::init();
  auto app = std::make_shared<web::App>();
  arkadon::app::pliki::zarejestruj_trasy(*app, 1 << 20);
  kalvon_test::TestServer server(app);

  // The name comes in the query string and the body is zero bytes long.
  const auto res = server.client()->Post("/api/pliki?nazwa=pusty.txt", "", "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // Parsed with exceptions off, so a non-JSON body does not throw at this line.
  const auto record = web::json::parse(res->body, nullptr, false);
  EXPECT_EQ(record.value("nazwa", ""), "pusty.txt");
  EXPECT_EQ(record.value("rozmiar", -1), 0);
  // The empty upload still creates a regular file of that name in the store's upload folder.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(kalvon_core::store::upload_dir()) / "pusty.txt"));
}
