// Runs the real desktop program as a child process in a home folder of its
// own: a temporary HOME and XDG_DATA_HOME, ARKADON_NO_WINDOW=1 and a
// recording xdg-open first on PATH, so the browser it would open is only
// written down.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "kalvon_core/product.hpp"
#include "platform/platform.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kalvon_test {

// A loopback port that was free a moment ago.
inline int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free port");
  close(fd);
  return ntohs(addr.sin_port);
}

// The answer of GET /api/health on the port, once it answers within `wait`.
inline std::optional<std::string> health_body(int port, std::chrono::milliseconds wait = std::chrono::seconds(20),
                                              const std::string& host = "127.0.0.1") {
  const auto end = std::chrono::steady_clock::now() + wait;
  do {
    httplib::Client client(host, port);
    client.set_connection_timeout(0, 300000);
    client.set_read_timeout(2);
    if (auto res = client.Get("/api/health"); res && res->status == 200) return res->body;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

// A home folder for runs of the program.
class Home {
 public:
  Home() {
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "xdg");
    const auto opener = dir_ / "bin" / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (dir_ / "opened").string() << "'\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path support_dir() const { return dir_ / "xdg" / "Arkadon"; }
  std::filesystem::path data_dir() const { return support_dir() / "data"; }
  std::filesystem::path log_file() const { return support_dir() / "Arkadon.log"; }
  // The account sign of the program's runs: the same user, this home.
  std::string konto() const {
    return kalvon_core::product::znak_konta_dla(kalvon_core::platform::login_name(), dir_.path().string());
  }

  // The addresses the program opened in the browser, in order. Whole lines
  // only: the opener runs detached and may still be writing the last one,
  // also after the program has ended.
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(dir_ / "opened"));
    for (std::string line; std::getline(in, line) && !in.eof();) lines.push_back(line);
    return lines;
  }
  // Waits until the launcher log holds `text`.
  bool wait_log(const std::string& text, std::chrono::milliseconds wait = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (read_text(log_file()).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // True when the browser stays unopened for `wait`: the opener runs
  // detached, so a run that opened it may write its line only after the
  // program has ended, and a check made at once would pass.
  bool opens_nothing(std::chrono::milliseconds wait = std::chrono::milliseconds(500)) const {
    const auto end = std::chrono::steady_clock::now() + wait;
    do {
      if (!read_text(dir_ / "opened").empty()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return read_text(dir_ / "opened").empty();
  }
  // Waits until the browser has been opened `count` times.
  bool wait_opened(std::size_t count, std::chrono::milliseconds wait = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (opened().size() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The environment of a run: this process's, without the program's own
  // variables, with the home folder, no window, and `extra` on top.
  std::vector<std::string> environment(const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      const auto eq = entry.find('=');
      const std::string name = entry.substr(0, eq);
      if (name.rfind("ARKADON_", 0) == 0 || name.rfind("KALVON", 0) == 0) continue;
      env[name] = entry.substr(eq + 1);
    }
    env["HOME"] = dir_.path().string();
    env["XDG_DATA_HOME"] = (dir_ / "xdg").string();
    env["PATH"] = (dir_ / "bin").string() + ":" + env["PATH"];
    env["ARKADON_NO_WINDOW"] = "1";
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
  }

 private:
  TempDir dir_;
};

// Where a run's standard output goes: into output() with its standard error,
// or nowhere, closed, as a desktop launcher may start it.
enum class Stdout { Captured, Closed };

// One run of the desktop program; killed at the end of the test if it is
// still running.
class Program {
 public:
  // `program`: another copy of the desktop program to run.
  explicit Program(const Home& home, const std::map<std::string, std::string>& extra = {},
                   const std::string& program = KALVON_DESKTOP_BIN, Stdout stdout_mode = Stdout::Captured)
      : output_(home.path() / ("run-" + std::to_string(counter()++) + ".out")) {
    const auto env = home.environment(extra);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, output_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (stdout_mode == Stdout::Closed)
      posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    else
      posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the program");
  }
  ~Program() {
    if (!exit_code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The exit status once the program ended within `wait`; nothing otherwise.
  std::optional<int> wait_exit(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!exit_code_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exit_code_;
  }
  // Waits until the program's standard output and error hold `text`.
  bool wait_output(const std::string& text, std::chrono::milliseconds wait = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (output().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Stops browser mode with Ctrl+C as a user does: once the program has
  // said where it runs and that Ctrl+C stops it. The exit status; nothing
  // when it never said so or did not end.
  std::optional<int> stop() {
    if (!wait_output(" działa: http://127.0.0.1:")) return std::nullopt;
    interrupt();
    return wait_exit();
  }
  // Sends Ctrl+C.
  void interrupt() { kill(pid_, SIGINT); }
  pid_t pid() const { return pid_; }
  // Ends the program at once, as a crash or a forced quit would.
  void kill_now() {
    kill(pid_, SIGKILL);
    wait_exit();
  }
  // Everything the program wrote to its standard output and error so far.
  std::string output() const { return read_text(output_); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path output_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace kalvon_test
