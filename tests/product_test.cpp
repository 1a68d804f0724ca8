// The product records: catalogue, environment, folders by system, the
// current product and the account sign.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "kalvon_core/product.hpp"
#include "sha256.hpp"
#include "support/temp_dir.hpp"

namespace product = kalvon_core::product;
namespace fs = std::filesystem;
using kalvon_core::System;
using kalvon_test::ScopedEnv;
using kalvon_test::TempDir;

// Each of the four catalogue records is looked up by its slug and checked field by field. All four
// share one window size of 1500 by 950, with a minimum of 1100 by 700.
TEST(product_test, catalogue) {
  ASSERT_EQ(product::PRODUCTS.size(), 4u);
  struct Case {
    const char* slug;
    const product::Product* record;
    const char* short_name;
    const char* prefix;
    int port;
    const char* db;
  } cases[] = {
      {"arkadon", &product::ARKADON, "Arkadon", "ARKADON", 8765, "arkadon.sqlite"},
      {"wektron", &product::WEKTRON, "Wektron", "WEKTRON", 8766, "wektron.sqlite"},
      {"zendrik", &product::ZENDRIK, "Zendrik", "ZENDRIK", 8767, "zendrik.sqlite"},
      {"pdf", &product::KALVON_PDF, "Kalvon PDF", "KALVONPDF", 8768, "kalvon-pdf.sqlite"},
  };
  for (const auto& c : cases) {
    // The map entry must be the very record named in the case, compared by address, so looking up
    // a slug never yields a separate copy.
    ASSERT_EQ(product::PRODUCTS.at(c.slug), c.record);
    EXPECT_EQ(c.record->slug, c.slug);
    EXPECT_EQ(c.record->short_name, c.short_name);
    EXPECT_EQ(c.record->env_prefix, c.prefix);
    EXPECT_EQ(c.record->default_port, c.port);
    EXPECT_EQ(c.record->db_name, c.db);
    EXPECT_EQ(c.record->window.width, 1500);
    EXPECT_EQ(c.record->window.height, 950);
    EXPECT_EQ(c.record->window.min_size, std::make_pair(1100, 700));
  }
  EXPECT_EQ(product::KALVON_PDF.name, "Kalvon PDF");
  // env_name joins the record's prefix and the given name with an underscore: "ARKADON" and "DATA"
  // give "ARKADON_DATA".
  EXPECT_EQ(product::ARKADON.env_name("DATA"), "ARKADON_DATA");
}

// The port falls back to the default 8765 when the variable is unset, empty, not a number, has
// trailing characters like "12x", or is too large. Spaces around the digits are accepted: " 9000 "
// gives 9000.
TEST(product_test, port_and_host_from_the_environment) {
  struct Case {
    const char* value;  // nullptr: unset
    int port;
  } cases[] = {{nullptr, 8765}, {"abc", 8765}, {" 9000 ", 9000}, {"", 8765}, {"12x", 8765}, {"99999999999", 8765}};
  for (const auto& c : cases) {
    ScopedEnv port("ARKADON_PORT", c.value);
    EXPECT_EQ(product::ARKADON.port(), c.port) << (c.value ? c.value : "unset");
  }
  {
    ScopedEnv host("ARKADON_HOST", nullptr);
    EXPECT_EQ(product::ARKADON.host(), "127.0.0.1");
  }
  ScopedEnv host("ARKADON_HOST", "");
  EXPECT_EQ(product::ARKADON.host(), "");
}

TEST(product_test, folders_by_system) {
  // HOME is fixed and ARKADON_DATA unset, so every expected path below is built from HOME and the
  // other variables alone.
  ScopedEnv home("HOME", "/home/ola");
  ScopedEnv data("ARKADON_DATA", nullptr);
  // Unset, empty or relative: the data never depend on the folder the
  // program was started from.
  for (const char* value : {static_cast<const char*>(nullptr), "", "dane", "./xdg"}) {
    ScopedEnv xdg("XDG_DATA_HOME", value);
    // On System::Other, XDG_DATA_HOME counts only when it is an absolute path. Otherwise the
    // folder is HOME/.local/share followed by the record's short name.
    EXPECT_EQ(product::ARKADON.support_dir(System::Other), "/home/ola/.local/share/Arkadon")
        << (value ? value : "(unset)");
  }
  ScopedEnv xdg("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(product::ARKADON.support_dir(System::Other), "/xdg/Arkadon");
  EXPECT_EQ(product::ARKADON.data_dir(System::Other), "/xdg/Arkadon/data");
  // MacOS ignores XDG_DATA_HOME: support goes under Library/Application Support and the log under
  // Library/Logs, both named by the short name.
  EXPECT_EQ(product::KALVON_PDF.support_dir(System::MacOS), "/home/ola/Library/Application Support/Kalvon PDF");
  EXPECT_EQ(product::KALVON_PDF.log_file(System::MacOS), "/home/ola/Library/Logs/Kalvon PDF.log");
  EXPECT_EQ(product::ARKADON.log_file(System::Other), "/xdg/Arkadon/Arkadon.log");
  {
    ScopedEnv appdata("APPDATA", nullptr);
    // Without APPDATA, Windows puts the product's folder straight under HOME.
    EXPECT_EQ(product::ARKADON.support_dir(System::Windows), "/home/ola/Arkadon");
  }
  ScopedEnv appdata("APPDATA", "/appdata");
  EXPECT_EQ(product::ARKADON.support_dir(System::Windows), "/appdata/Arkadon");
  EXPECT_EQ(product::ARKADON.log_file(System::Windows), "/appdata/Arkadon/Arkadon.log");

  // An empty ARKADON_DATA does not move data_dir. env returns the empty value itself and uses the
  // fallback only when the variable is unset.
  ScopedEnv empty_data("ARKADON_DATA", "");
  EXPECT_EQ(product::ARKADON.data_dir(System::Other), "/xdg/Arkadon/data");
  EXPECT_EQ(product::ARKADON.env("DATA", "zapas"), "");
  EXPECT_EQ(product::ARKADON.env("NIE_MA", "zapas"), "zapas");
}

// log_path returns the same path as log_file and also creates its folder. HOME and XDG point into
// the temporary folder, so the folders it creates stay inside it.
TEST(product_test, log_path_creates_its_folder) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  ScopedEnv xdg("XDG_DATA_HOME", (dir / "xdg").c_str());
  EXPECT_EQ(product::ARKADON.log_path(System::Other), (dir / "xdg" / "Arkadon" / "Arkadon.log").string());
  EXPECT_TRUE(fs::is_directory(dir / "xdg" / "Arkadon"));
  EXPECT_EQ(product::ARKADON.log_path(System::MacOS), (dir / "Library" / "Logs" / "Arkadon.log").string());
  EXPECT_TRUE(fs::is_directory(dir / "Library" / "Logs"));
}

TEST(product_test, current_product_and_the_data_folder_rule) {
  // These checks hold only while no configure call has yet run in this process. Until then,
  // configured is false, version is "0.0.0", app_root is empty and current throws.
  EXPECT_FALSE(product::configured());
  EXPECT_EQ(product::version(), "0.0.0");
  EXPECT_EQ(product::app_root(), "");
  try {
    product::current();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "kalvon_core.product.configure() nie zostało wywołane – program musi wskazać produkt na starcie");
  }

  TempDir dir;
  ScopedEnv xdg("XDG_DATA_HOME", (dir / "xdg").c_str());
  struct Case {
    const char* name;
    const char* data;      // ARKADON_DATA before; nullptr: unset
    const char* launcher;  // KALVON_LAUNCHER
    std::string want;
  } cases[] = {
      {"source run", nullptr, nullptr, (dir / "prog" / "data").string()},
      {"source run, empty variable", "", nullptr, (dir / "prog" / "data").string()},
      {"under the launcher", nullptr, "1", (dir / "xdg" / "Arkadon" / "data").string()},
      {"set by hand", "/moje/dane", "1", "/moje/dane"},
  };
  for (const auto& c : cases) {
    ScopedEnv data("ARKADON_DATA", c.data);
    ScopedEnv launcher("KALVON_LAUNCHER", c.launcher);
    // Each configure call returns the record it was given and settles ARKADON_DATA again. If the
    // variable is unset or empty outside the launcher, it becomes app_root/data. Under
    // KALVON_LAUNCHER it becomes the support data folder. A value already set is kept.
    EXPECT_EQ(&product::configure(product::ARKADON, "2.10.0", (dir / "prog").string()), &product::ARKADON);
    EXPECT_EQ(product::ARKADON.env("DATA"), c.want) << c.name;
  }
  // After the loop, the last configure call decides the current product, version and root.
  EXPECT_TRUE(product::configured());
  EXPECT_EQ(&product::current(), &product::ARKADON);
  EXPECT_EQ(product::version(), "2.10.0");
  EXPECT_EQ(product::app_root(), (dir / "prog").string());
}

// Our digest against OpenSSL's: every length around the block and padding
// boundaries (55/56 and 64 bytes), and one text of many blocks.
TEST(product_test, sha256_matches_openssl) {
  std::vector<std::string> texts;
  // The 201 texts cover lengths 0 to 200. Each character depends on the length, so no text is a
  // prefix of a longer one: for n=3, i=0,1,2 give 'd', 'k', 'r'.
  for (std::size_t n = 0; n <= 200; ++n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('a' + (i * 7 + n) % 26);
    texts.push_back(text);
  }
  // A million 0xff bytes spans many blocks and feeds only bytes with the high bit set.
  texts.push_back(std::string(1'000'000, '\xff'));
  texts.push_back("zażółć|/home/łucja");
  for (const auto& text : texts) {
    unsigned char want[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), want);
    const auto got = kalvon_core::sha256(text);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want)) << "length " << text.size();
  }
}

TEST(product_test, account_sign) {
  // Hex-encodes the first 6 digest bytes as 12 lowercase digits. Each snprintf writes two digits
  // and a NUL, and hex[13] leaves room for the final one.
  auto sha_prefix = [](const std::string& text) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    char hex[13];
    for (int i = 0; i < 6; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return std::string(hex);
  };
  // The sign is that prefix of SHA-256 over the login, "|" and the home folder.
  EXPECT_EQ(product::znak_konta_dla("ola", "/home/ola"), sha_prefix("ola|/home/ola"));
  // An unreadable login name still gives a sign: "|" and the home folder.
  EXPECT_EQ(product::znak_konta_dla("", "/home/ola"), sha_prefix("|/home/ola"));
  EXPECT_NE(product::znak_konta_dla("ola", "/home/ola"), product::znak_konta_dla("ola", "/home/ewa"));
  // For the running account only the shape is checked: 12 lowercase hex digits.
  const std::string sign = product::znak_konta();
  EXPECT_EQ(sign.size(), 12u);
  EXPECT_EQ(sign.find_first_not_of("0123456789abcdef"), std::string::npos);
}
