// Start-up benchmark of the desktop program: time from process start to the
// first 200 on /api/health, and the server's resident memory after start.
// The first run creates the data folder and the database; the median is
// over the runs after it, which start as a user's every start does.
// Usage: start_bench <desktop program> <port> [runs]
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/temp_dir.hpp"

extern char** environ;

namespace {

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <desktop> <port> [runs]\n", argv[0]);
    return 2;
  }
  const std::string program = argv[1];
  const std::string port = argv[2];
  const int runs = argc > 3 ? std::stoi(argv[3]) : 10;
  std::vector<double> millis;
  std::vector<long> rss;
  double first_run = 0;
  kalvon_test::TempDir home;
  for (int i = 0; i <= runs; ++i) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("HOME=" + home.path().string());
    env.push_back("XDG_DATA_HOME=" + (home / "xdg").string());
    env.push_back("ARKADON_NO_WINDOW=1");
    env.push_back("ARKADON_PORT=" + port);
    env.push_back("PATH=/nonexistent");  // no browser to open
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* args[] = {const_cast<char*>(program.c_str()), nullptr};

    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, args, envp.data()) != 0) return 1;
    posix_spawn_file_actions_destroy(&actions);
    for (;;) {
      httplib::Client client("127.0.0.1", std::stoi(port));
      client.set_connection_timeout(0, 100000);
      if (auto res = client.Get("/api/health"); res && res->status == 200) break;
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) return 1;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (i == 0) first_run = ms;
    else millis.push_back(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // settled, idle
    rss.push_back(rss_kib(pid));
    kill(pid, SIGINT);
    waitpid(pid, nullptr, 0);
  }
  std::sort(millis.begin(), millis.end());
  std::sort(rss.begin(), rss.end());
  std::printf("start -> first 200 on /api/health: median %.1f ms (min %.1f, max %.1f, %d runs); "
              "first start with a new data folder %.1f ms\n",
              millis[millis.size() / 2], millis.front(), millis.back(), runs, first_run);
  std::printf("idle RSS after start: median %.1f MiB\n", rss[rss.size() / 2] / 1024.0);
  return 0;
}
