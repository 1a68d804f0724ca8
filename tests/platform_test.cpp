// The platform layer's own promises, on the real system: the standard
// streams sent into a file however the program was started, the address a
// listening socket takes, and the file operations.
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "kalvon_core/file_ops.hpp"
#include "support/e2e.hpp"
#include "support/temp_dir.hpp"

namespace platform = kalvon_core::platform;

// A launcher may start the program with any of its standard descriptors
// closed. In a child started that way: redirect, let a later file take the
// lowest free number (as SQLite's files do), then write through both
// streams; both lines must reach the file.
TEST(platform_test, standard_streams_reach_the_file_whatever_was_closed) {
  const struct {
    const char* name;
    std::vector<int> closed;
  } cases[] = {
      {"nothing closed", {}},
      {"standard output closed", {STDOUT_FILENO}},
      {"standard error closed", {STDERR_FILENO}},
      {"input and output closed", {STDIN_FILENO, STDOUT_FILENO}},
      {"all three closed", {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kalvon_test::TempDir tmp;
    const auto log = tmp / "Arkadon.log";
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int fd : c.closed) close(fd);
      if (!platform::redirect_std_streams(log)) _exit(2);
      if (open("/dev/null", O_RDONLY) < 0) _exit(3);
      std::printf("wyjście\n");
      std::fflush(stdout);
      std::fputs("błędy\n", stderr);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(kalvon_test::read_text(log), "wyjście\nbłędy\n");
  }
}

// Names are resolved as the server resolves them, so that the bind test
// asks about the address the server will take.
TEST(platform_test, listen_address_is_resolved_as_the_server_does) {
  EXPECT_EQ(platform::resolve_listen_address("localhost"), "127.0.0.1");
  EXPECT_EQ(platform::resolve_listen_address("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(platform::resolve_listen_address("0.0.0.0"), "0.0.0.0");
  const int port = kalvon_test::free_port();
  EXPECT_TRUE(platform::can_bind("localhost", port));
}

// A file answer goes out from any offset without waiting: 0 while the
// socket takes nothing, -1 where the file has nothing (it shrank).
TEST(platform_test, file_parts_are_sent_without_waiting) {
  kalvon_test::TempDir dir;
  const auto file = dir.path() / "plik.bin";
  std::ofstream(file, std::ios::binary) << "0123456789";
  std::uint64_t size = 0;
  const int fd = platform::open_for_sending(file, size);
  ASSERT_GE(fd, 0);
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  ASSERT_EQ(fcntl(sockets[0], F_SETFL, O_NONBLOCK), 0);

  EXPECT_EQ(platform::send_file_part(sockets[0], fd, 2, 100), 8);
  char got[16];
  ASSERT_EQ(read(sockets[1], got, sizeof got), 8);
  EXPECT_EQ(std::string(got, 8), "23456789");
  EXPECT_EQ(platform::send_file_part(sockets[0], fd, 10, 5), -1);
  const std::vector<char> filler(1 << 16, 'x');
  while (write(sockets[0], filler.data(), filler.size()) > 0) {
  }
  EXPECT_EQ(platform::send_file_part(sockets[0], fd, 0, 10), 0);

  close(sockets[0]);
  close(sockets[1]);
  platform::close_file(fd);
}

namespace {

// Records the calls that would show a folder, and starts nothing.
struct FolderRecorder : platform::Platform {
  std::vector<std::vector<std::string>> started;
  std::vector<std::string> shell_opened;
  bool open_in_browser(const std::string&) override { return false; }
  std::optional<std::string> run(const std::vector<std::string>&) override { return std::nullopt; }
  bool start(const std::vector<std::string>& argv) override {
    started.push_back(argv);
    return true;
  }
  int message_box(const std::string&, const std::string&, unsigned) override { return 0; }
  bool shell_open(const std::string& target) override {
    shell_opened.push_back(target);
    return true;
  }
};

}  // namespace

// A folder is shown, never run: on macOS an application bundle is a folder
// that plain `open` would launch. On Windows a network or device path is
// refused before the shell could reach that host or device.
TEST(platform_test, folder_is_shown_without_starting_it_or_reaching_another_computer) {
  using kalvon_core::System;
  {
    FolderRecorder os;
    EXPECT_TRUE(os.show_folder("/Users/ola/Pobrane/Arkadon.app", System::MacOS));
    EXPECT_TRUE(os.show_folder("/home/ola/dane", System::Other));
    EXPECT_EQ(os.started, (std::vector<std::vector<std::string>>{{"open", "-R", "/Users/ola/Pobrane/Arkadon.app"},
                                                                 {"xdg-open", "/home/ola/dane"}}));
    EXPECT_TRUE(os.shell_opened.empty());
  }
  const struct {
    const char* path;
    bool shown;
  } windows[] = {
      {R"(C:\Users\ola\AppData\Roaming\Arkadon\data)", true},
      {"C:/Users/ola/dane", true},
      {R"(\Users\ola\dane)", true},
      {R"(\\serwer\udział\dane)", false},
      {"//serwer/udział/dane", false},
      {R"(\/serwer/udział)", false},
      {R"(/\serwer\udział)", false},
      {R"(\\?\C:\Users\ola\dane)", false},
      {R"(\\?\UNC\serwer\udział)", false},
      {R"(\\.\COM1)", false},
      {R"(\??\C:\Users\ola\dane)", false},
  };
  for (const auto& c : windows) {
    SCOPED_TRACE(c.path);
    FolderRecorder os;
    EXPECT_EQ(os.show_folder(c.path, System::Windows), c.shown);
    EXPECT_EQ(os.shell_opened, c.shown ? std::vector<std::string>{c.path} : std::vector<std::string>{});
    EXPECT_TRUE(os.started.empty());
  }
}

// The real file operations behind kalvon_core::file_ops: each does its work,
// and a failure reaches the caller with the system's code and the path,
// from which the user's advice is made.
TEST(platform_test, file_operations_work_and_report_the_system_code) {
  namespace fs = std::filesystem;
  namespace file_ops = kalvon_core::file_ops;
  kalvon_test::TempDir dir;
  const auto tresc = [](const fs::path& plik) {
    std::ifstream in(plik, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  file_ops::write(dir / "a", "zażółć");
  file_ops::sync(dir / "a");
  file_ops::copy(dir / "a", dir / "b");
  file_ops::write(dir / "b", "nowa");  // replaces
  file_ops::rename(dir / "b", dir / "a");
  EXPECT_EQ(tresc(dir / "a"), "nowa");
  EXPECT_FALSE(fs::exists(dir / "b"));
  EXPECT_TRUE(file_ops::remove(dir / "a"));
  EXPECT_FALSE(file_ops::remove(dir / "a"));  // none there is no failure

  const fs::path brak = dir / "brak" / "plik";
  const std::function<void()> zawodne[] = {
      [&] { file_ops::write(brak, "x"); },      [&] { file_ops::sync(brak); },
      [&] { file_ops::copy(brak, dir / "c"); }, [&] { file_ops::rename(brak, dir / "c"); },
  };
  for (const auto& operacja : zawodne) {
    try {
      operacja();
      ADD_FAILURE() << "no failure";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << e.what();
      EXPECT_EQ(e.path1(), brak);
    }
  }
}
