// The Windows platform layer and the product's folders on a real Windows
// file system and Winsock (run under Wine): Polish names through the wide
// environment and UTF-16 file calls, the exclusive bind test, the copy that
// keeps a file's times, the loopback connection.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "kalvon_core/product.hpp"
#include "platform/platform.hpp"
#include "support/temp_dir.hpp"
#include "kalvon_core/utf8_paths.hpp"

namespace platform = kalvon_core::platform;
namespace product = kalvon_core::product;
namespace fs = std::filesystem;
using kalvon_core::utf8_path;
using kalvon_core::utf8_text;
using kalvon_test::TempDir;

namespace {

const std::string POLSKA = "Zażółć gęślą jaźń";

// A listening IPv4 socket on 127.0.0.1, as another program's server holds
// its port; closed when the object goes.
class Nasluch {
 public:
  Nasluch() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(socket_, 4) != 0)
      throw std::runtime_error("listen");
    int size = sizeof(addr);
    getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
  }
  ~Nasluch() { closesocket(socket_); }
  int port() const { return port_; }
  SOCKET socket() const { return socket_; }

 private:
  SOCKET socket_;
  int port_ = 0;
};

}  // namespace

TEST(platform_windows_test, environment_is_read_and_written_as_utf8) {
  platform::set_env("KALVON_TEST_POLSKA", POLSKA);
  EXPECT_EQ(platform::get_env("KALVON_TEST_POLSKA"), POLSKA);
  // What another program (or the system) reads is the same text in UTF-16.
  const wchar_t* wide = _wgetenv(L"KALVON_TEST_POLSKA");
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(utf8_text(fs::path(wide)), POLSKA);
  EXPECT_EQ(platform::get_env("KALVON_TEST_NIE_MA"), std::nullopt);
}

// A Polish user's %APPDATA%: the support folder, the data folder and the
// log are the same folders the system names, and the log's folder is made.
TEST(platform_windows_test, folders_under_a_polish_appdata) {
  TempDir dir;
  const fs::path appdata = dir.path() / utf8_path(POLSKA);
  kalvon_test::ScopedEnv env("APPDATA", nullptr);
  platform::set_env("APPDATA", utf8_text(appdata));
  EXPECT_EQ(product::ARKADON.support_dir(), utf8_text(appdata / "Arkadon"));
  EXPECT_EQ(product::ARKADON.data_dir(), utf8_text(appdata / "Arkadon" / "data"));
  EXPECT_EQ(product::ARKADON.log_path(), utf8_text(appdata / "Arkadon" / "Arkadon.log"));
  EXPECT_TRUE(fs::is_directory(appdata / "Arkadon"));
}

TEST(platform_windows_test, files_with_polish_names) {
  TempDir dir;
  const fs::path plik = dir.path() / utf8_path(POLSKA + ".log");
  std::FILE* f = platform::open_file(plik, "ab");
  ASSERT_NE(f, nullptr);
  std::fputs("wiersz\n", f);
  std::fclose(f);
  EXPECT_EQ(kalvon_test::read_text(plik), "wiersz\n");

  // The copy keeps the contents and the modification time.
  const fs::path kopia = dir.path() / utf8_path("kopia " + POLSKA + ".log");
  platform::copy_file_as_is(plik, kopia);
  EXPECT_EQ(kalvon_test::read_text(kopia), "wiersz\n");
  std::error_code blad;
  const auto czas = platform::mtime_seconds(plik, blad);
  EXPECT_FALSE(blad);
  EXPECT_EQ(platform::mtime_seconds(kopia, blad), czas);
  EXPECT_FALSE(blad);
  EXPECT_EQ(platform::mtime_seconds(dir.path() / "nie ma", blad), 0);
  EXPECT_TRUE(blad);
}

// What the web server does with files: an upload's file is made only under
// a name no file has yet; a file being sent is read at any offset and may
// meanwhile be deleted (the retention of uploads), as on POSIX.
TEST(platform_windows_test, files_the_web_server_receives_and_sends) {
  TempDir dir;
  const fs::path plik = dir.path() / utf8_path(POLSKA + ".part");
  std::FILE* nowy = platform::create_new_file(plik);
  ASSERT_NE(nowy, nullptr);
  std::fputs("0123456789", nowy);
  std::fclose(nowy);
  errno = 0;
  EXPECT_EQ(platform::create_new_file(plik), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(kalvon_test::read_text(plik), "0123456789");
  EXPECT_EQ(platform::create_new_file(dir.path() / "nie ma" / "x.part"), nullptr);
  EXPECT_EQ(errno, ENOENT);

  std::uint64_t rozmiar = 0;
  const int fd = platform::open_for_sending(plik, rozmiar);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(rozmiar, 10u);
  char bufor[16] = {};
  EXPECT_EQ(platform::read_at(fd, bufor, 4, 6), 4);
  EXPECT_EQ(std::string(bufor, 4), "6789");
  EXPECT_EQ(platform::read_at(fd, bufor, sizeof bufor, 0), 10);
  EXPECT_EQ(platform::read_at(fd, bufor, sizeof bufor, 10), 0);
  fs::remove(plik);
  EXPECT_EQ(platform::read_at(fd, bufor, 3, 1), 3);

  // Sent in parts over a non-blocking socket, from any offset; nothing
  // past the end.
  Nasluch nasluch;
  platform::LocalConnection polaczenie(nasluch.port(), std::chrono::steady_clock::now() + std::chrono::seconds(10));
  const SOCKET przyjete = accept(nasluch.socket(), nullptr, nullptr);
  ASSERT_NE(przyjete, INVALID_SOCKET);
  u_long bez_czekania = 1;
  ASSERT_EQ(ioctlsocket(przyjete, FIONBIO, &bez_czekania), 0);
  EXPECT_EQ(platform::send_file_part(static_cast<std::intptr_t>(przyjete), fd, 2, 100), 8);
  EXPECT_EQ(platform::send_file_part(static_cast<std::intptr_t>(przyjete), fd, 10, 5), -1);
  closesocket(przyjete);
  std::string odebrane;
  for (std::size_t n; (n = polaczenie.receive(bufor, sizeof(bufor))) > 0;) odebrane.append(bufor, n);
  EXPECT_EQ(odebrane, "23456789");
  platform::close_file(fd);
  EXPECT_FALSE(fs::exists(plik));
  EXPECT_EQ(platform::open_for_sending(plik, rozmiar), -1);
}

// Windows lets a second socket bind a port another program listens on
// unless the test asks for exclusive use: a held port is never "free".
TEST(platform_windows_test, a_held_port_cannot_be_bound) {
  std::optional<int> wolny;
  {
    Nasluch nasluch;
    EXPECT_FALSE(platform::can_bind("127.0.0.1", nasluch.port()));
    EXPECT_FALSE(platform::can_bind("localhost", nasluch.port()));
    wolny = nasluch.port();
  }
  EXPECT_TRUE(platform::can_bind("127.0.0.1", *wolny));
  EXPECT_EQ(platform::resolve_listen_address("localhost"), "127.0.0.1");
  EXPECT_EQ(platform::resolve_listen_address("0.0.0.0"), "0.0.0.0");
}

TEST(platform_windows_test, loopback_connection_sends_and_receives) {
  Nasluch nasluch;
  platform::LocalConnection polaczenie(nasluch.port(), std::chrono::steady_clock::now() + std::chrono::seconds(10));
  const SOCKET przyjete = accept(nasluch.socket(), nullptr, nullptr);
  ASSERT_NE(przyjete, INVALID_SOCKET);
  polaczenie.send_all("GET / HTTP/1.1\r\n\r\n");
  char bufor[64];
  const int n = recv(przyjete, bufor, sizeof(bufor), 0);
  EXPECT_EQ(std::string(bufor, n > 0 ? n : 0), "GET / HTTP/1.1\r\n\r\n");
  send(przyjete, "OK", 2, 0);
  closesocket(przyjete);
  std::string odebrane;
  for (std::size_t got; (got = polaczenie.receive(bufor, sizeof(bufor))) > 0;) odebrane.append(bufor, got);
  EXPECT_EQ(odebrane, "OK");
}

TEST(platform_windows_test, nothing_listens_on_a_closed_port) {
  int port = 0;
  { port = Nasluch().port(); }
  EXPECT_THROW(platform::LocalConnection(port, std::chrono::steady_clock::now() + std::chrono::seconds(5)), std::system_error);
}

// A windowed program started from its shortcut has no standard handles; its
// streams must still reach the log, and keep reaching it when the log is
// renamed aside during the run (Windows refuses to rename a file the C
// runtime opened). The helper beside this test is such a program.
TEST(platform_windows_test, a_program_without_standard_handles_writes_its_streams_into_the_log) {
  TempDir dir;
  const fs::path log = dir / "Dziennik żółty.log";
  wchar_t self[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  const fs::path helper = fs::path(std::wstring(self, length)).parent_path() / L"strumienie_do_dziennika.exe";
  std::wstring command = L"\"" + helper.wstring() + L"\" \"" + log.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;  // and every handle null
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                             &startup, &process))
      << GetLastError();
  ASSERT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
  DWORD status = 99;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  ASSERT_EQ(status, 0u) << "1: arguments, 2 and 4: no redirection, 3: the log could not be renamed aside";

  const std::string before = kalvon_test::read_text(fs::path(log).concat(".1"));
  const std::string after = kalvon_test::read_text(log);
  EXPECT_EQ(after.rfind("Dziennik przekroczył", 0), 0u) << after;
  for (const char* stream : {"printf", "fprintf stderr", "cout", "cerr", "WriteFile"}) {
    EXPECT_NE(before.find(std::string(stream) + " przed\n"), std::string::npos) << stream << "\n" << before;
    EXPECT_NE(after.find(std::string(stream) + " po\n"), std::string::npos) << stream << "\n" << after;
    EXPECT_EQ(after.find(std::string(stream) + " przed"), std::string::npos) << stream;
  }
}

// The runtime knows no text for Windows' own error numbers; the system does.
// (Wine's message table lacks some Winsock numbers that Windows has, such as
// WSAEADDRINUSE, so those below are ones both know.)
TEST(platform_windows_test, system_errors_are_told_in_the_systems_words) {
  for (const int code : {WSAEACCES, WSAECONNREFUSED, static_cast<int>(ERROR_DISK_FULL)}) {
    const std::string text = platform::system_error_text(code);
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_EQ(text.find("Unknown"), std::string::npos) << code << ": " << text;
    EXPECT_NE(text, "nieznany błąd") << code;
  }
  EXPECT_TRUE(platform::disk_full_error(ERROR_DISK_FULL));
  EXPECT_TRUE(platform::disk_full_error(ERROR_HANDLE_DISK_FULL));
  EXPECT_FALSE(platform::disk_full_error(ERROR_ACCESS_DENIED));
}
