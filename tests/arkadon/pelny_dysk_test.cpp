// A full disk met by the database: the data folder lies on a small tmpfs of
// the test's own, mounted in a private mount namespace (so it needs root, as
// CI has), and is filled to the last byte. Whatever SQLite reports then, a
// write that cannot go on or the shared-memory file that cannot grow, the
// user reads the full-disk advice with 507, never "Coś poszło nie tak".
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "app/kopie.hpp"
#include "app/pliki.hpp"
#include "app/ustawienia.hpp"
#include "kalvon_core/errors.hpp"
#include "kalvon_core/product.hpp"
#include "kalvon_core/store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
namespace kopie = arkadon::app::kopie;
namespace store = kalvon_core::store;
namespace web = kalvon_core::web;
using kalvon_core::json;

namespace {

class PelnyDysk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a tmpfs of the test's own needs root (CI runs as root)";
    // Before any thread starts: the namespace is the calling thread's, and
    // the server's threads inherit it. Private, so the mount never shows
    // outside this process.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
    fs::create_directory(dysk);
    ASSERT_EQ(mount("tmpfs", dysk.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
    zamontowany = true;
    kalvon_core::product::configure(kalvon_core::product::ARKADON, "test", dir.path().string());
    store::init();
    kalvon_core::errors::zarejestruj_obsluge_bledow(*app);
    arkadon::app::ustawienia::zarejestruj_trasy(*app);
    arkadon::app::pliki::zarejestruj_trasy(*app, 1 << 20);
    kopie::zarejestruj_trasy(*app, std::make_shared<kopie::Kopie>());
    serwer = std::make_unique<kalvon_test::TestServer>(app);
  }

  void TearDown() override {
    serwer.reset();
    if (zamontowany) umount2(dysk.c_str(), MNT_DETACH);
  }

  // Writes a file until the disk refuses another byte.
  void zapelnij() {
    std::FILE* plik = std::fopen((dysk / "zapychacz").c_str(), "wb");
    ASSERT_NE(plik, nullptr);
    std::setvbuf(plik, nullptr, _IONBF, 0);
    const std::string blok(4096, 'z');
    while (std::fwrite(blok.data(), 1, blok.size(), plik) == blok.size()) {
    }
    while (std::fwrite("z", 1, 1, plik) == 1) {
    }
    std::fclose(plik);
  }

  httplib::Result zapytaj(const std::string& metoda, const std::string& sciezka, const std::string& tresc = "") {
    auto klient = serwer->client();
    return metoda == "GET" ? klient->Get(sciezka) : klient->Post(sciezka, tresc, "application/json");
  }

  kalvon_test::TempDir dir;
  fs::path dysk = dir / "dysk";
  bool zamontowany = false;
  kalvon_test::ScopedEnv data{"ARKADON_DATA", (dysk / "data").c_str()};
  std::shared_ptr<web::App> app = std::make_shared<web::App>();
  std::unique_ptr<kalvon_test::TestServer> serwer;
};

}  // namespace

TEST_F(PelnyDysk, every_database_operation_answers_with_the_full_disk_advice) {
  ASSERT_EQ(zapytaj("POST", "/api/pliki?nazwa=a.pdf", "%PDF-1.4")->status, 200);
  ASSERT_EQ(zapytaj("POST", "/api/kopie")->status, 200);
  {
    // The store's idle connection moves to another database: with none
    // open on this one, every connection needs a new shared-memory file,
    // which a full disk refuses even to one that only reads.
    kalvon_test::ScopedEnv inny("ARKADON_DATA", (dir / "inny").c_str());
    store::init();
  }
  zapelnij();

  const struct {
    const char* metoda;
    const char* sciezka;
    const char* tresc;
  } cases[] = {
      {"POST", "/api/ustawienia", R"({"backups_keep": 5})"},
      {"POST", "/api/kopie", ""},
      {"GET", "/api/pliki", ""},
      {"GET", "/api/ustawienia", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.metoda) + " " + c.sciezka);
    const auto wynik = zapytaj(c.metoda, c.sciezka, c.tresc);
    ASSERT_TRUE(wynik);
    EXPECT_EQ(wynik->status, 507) << wynik->body;
    const std::string detail = json::parse(wynik->body, nullptr, false).value("detail", "");
    EXPECT_TRUE(detail.starts_with("Na dysku zabrakło miejsca (" + (dysk / "data").string())) << detail;
  }
}
