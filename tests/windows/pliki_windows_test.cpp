// What only a real Windows file system shows (run under Wine): folders and
// logs under a Polish user's %APPDATA%, the open-file and rights advice for
// the system's own failures, and names Windows reserves for devices.
#include <windows.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <iterator>

#include "kalvon_core/errors.hpp"
#include "kalvon_core/product.hpp"
#include "kalvon_core/store.hpp"
#include "support/temp_dir.hpp"
#include "kalvon_core/utf8_paths.hpp"

namespace errors = kalvon_core::errors;
namespace product = kalvon_core::product;
namespace store = kalvon_core::store;
namespace fs = std::filesystem;
using kalvon_core::utf8_path;
using kalvon_core::utf8_text;
using kalvon_test::TempDir;

namespace {

const std::string POLSKA = "Zażółć gęślą jaźń";

// Sets a variable through the wide environment, as Windows passes it on.
class WideEnv {
 public:
  WideEnv(const wchar_t* name, const fs::path& value) : name_(name) {
    if (const wchar_t* old = _wgetenv(name)) old_ = old;
    _wputenv_s(name, value.c_str());
  }
  ~WideEnv() { _wputenv_s(name_, old_.c_str()); }

 private:
  const wchar_t* name_;
  std::wstring old_;
};

}  // namespace

TEST(pliki_windows_test, support_folder_and_log_under_a_polish_appdata) {
  TempDir dir;
  const fs::path appdata = dir.path() / utf8_path(POLSKA);
  WideEnv env(L"APPDATA", appdata);
  EXPECT_EQ(product::ARKADON.support_dir(), utf8_text(appdata / "Arkadon"));
  EXPECT_EQ(product::ARKADON.log_path(), utf8_text(appdata / "Arkadon" / "Arkadon.log"));
  EXPECT_TRUE(fs::is_directory(appdata / "Arkadon"));

  // The error log is opened by its UTF-16 name.
  errors::skieruj_dziennik_bledow(appdata / "Arkadon" / "Arkadon.log");
  spdlog::get("kalvon.bledy")->error("wpis {}", POLSKA);
  EXPECT_EQ(kalvon_test::read_text(appdata / "Arkadon" / "Arkadon.log"), "wpis " + POLSKA + "\n");
}

// Windows refuses to delete a file another program holds open without
// sharing it; the user is told to close it there, with its Polish name.
TEST(pliki_windows_test, a_file_open_elsewhere_gets_the_open_file_advice) {
  TempDir dir;
  const fs::path plik = dir.path() / utf8_path(POLSKA + ".pdf");
  std::ofstream(plik) << "%PDF";
  const HANDLE trzyma = CreateFileW(plik.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(trzyma, INVALID_HANDLE_VALUE);
  try {
    fs::remove(plik);
    ADD_FAILURE() << "removed while held open";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(errors::rada_dla_systemu_plikow(e),
              "Plik „" + POLSKA + ".pdf” jest otwarty w innym programie (np. w Acrobacie albo w podglądzie). "
              "Zamknij go tam i spróbuj jeszcze raz.");
  }
  CloseHandle(trzyma);
  EXPECT_TRUE(fs::remove(plik));
}

// Windows refuses to open a folder for writing as a file with "access
// denied", its rights failure. (A file marked read-only would do on Windows,
// but Wine run as root writes it all the same.)
TEST(pliki_windows_test, access_denied_gets_the_rights_advice) {
  TempDir dir;
  const fs::path plik = dir.path() / utf8_path(POLSKA + ".txt");
  fs::create_directory(plik);
  try {
    fs::resize_file(plik, 0);
    ADD_FAILURE() << "a folder written as a file";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(errors::rada_dla_systemu_plikow(e),
              "Program nie ma uprawnień do zapisu w tym miejscu (" + utf8_text(dir.path()) +
                  "). Sprawdź uprawnienia folderu albo wskaż w Ustawieniach inny folder. Jeśli plik jest "
                  "otwarty w innym programie (np. w Acrobacie), zamknij go tam.");
  }
}

// A name Windows keeps for a device, made safe, can be written and read
// back as an ordinary file.
TEST(pliki_windows_test, reserved_device_names_become_ordinary_files) {
  TempDir dir;
  for (const char* nazwa : {"nul.pdf", "CON", "com1.txt", "Lpt9.pdf", "aux"}) {
    const std::string bezpieczna = store::bez_zastrzezonych(store::sama_nazwa(nazwa));
    const fs::path plik = dir.path() / utf8_path(bezpieczna);
    std::ofstream(plik, std::ios::binary) << nazwa;
    EXPECT_EQ(kalvon_test::read_text(plik), nazwa) << bezpieczna;
    EXPECT_TRUE(fs::is_regular_file(plik)) << bezpieczna;
  }
  EXPECT_EQ(store::sama_nazwa("C:y.pdf"), "y.pdf");
  EXPECT_EQ(store::sama_nazwa("D:\\klienci\\" + POLSKA + ".pdf"), POLSKA + ".pdf");
}
