// The platform on Linux, macOS and other Unix-like systems: fork/exec for
// programs and the browser's opener, BSD sockets for the bind test, no
// message boxes. What differs between them is in platform_linux.cpp and
// platform_macos.cpp.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "platform/platform.hpp"
#include "platform/posix.hpp"

namespace kalvon_core::platform {
namespace {

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Between fork and exec, in the child: the program about to start gets
// /dev/null for its standard streams (all of them, or all but standard output
// when `keep_stdout`) and none of our other descriptors. Whatever of ours it
// inherited (the listening socket, a connection, the log) it would hold as
// long as it runs, a browser for hours after we ended. Async-signal-safe
// calls only.
void give_the_child_nothing_of_ours(bool keep_stdout, int most_descriptors) {
  const int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, STDIN_FILENO);
    if (!keep_stdout) dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
  }
  close_descriptors_from(STDERR_FILENO + 1, most_descriptors);
}

// The descriptors a child may have open, read before the fork.
int descriptor_limit() {
  const long most = sysconf(_SC_OPEN_MAX);
  return most > 0 && most < INT_MAX ? static_cast<int>(most) : 65536;
}

pid_t wait_for(pid_t pid, int* status) {
  pid_t r;
  do r = waitpid(pid, status, 0);
  while (r < 0 && errno == EINTR);
  return r;
}

// Starts argv as a grandchild that nobody waits for (an opener may stay in
// the foreground as long as the program it opened runs); the child in
// between ends at once and is reaped here. False when it could not start.
bool spawn_detached(const std::vector<std::string>& command) {
  auto argv = c_argv(command);
  const int most_descriptors = descriptor_limit();
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    setsid();
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      give_the_child_nothing_of_ours(false, most_descriptors);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    _exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  return wait_for(child, &status) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class LinuxPlatform final : public Platform {
 public:
  bool open_in_browser(const std::string& url) override { return spawn_detached({browser_opener(), url}); }

  bool start(const std::vector<std::string>& argv) override { return spawn_detached(argv); }

  bool shell_open(const std::string&) override { return false; }

  std::optional<std::string> run(const std::vector<std::string>& argv) override {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    auto args = c_argv(argv);
    const int most_descriptors = descriptor_limit();
    const pid_t pid = fork();
    if (pid < 0) {
      close(fds[0]);
      close(fds[1]);
      return std::nullopt;
    }
    if (pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      give_the_child_nothing_of_ours(true, most_descriptors);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    std::string out;
    std::array<char, 4096> buf;
    for (;;) {
      const ssize_t n = read(fds[0], buf.data(), buf.size());
      if (n > 0) out.append(buf.data(), static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) break;
    }
    close(fds[0]);
    int status = 0;
    if (wait_for(pid, &status) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return std::nullopt;
    return out;
  }

  int message_box(const std::string&, const std::string&, unsigned) override { return 0; }
};

LinuxPlatform real_platform;
std::atomic<Platform*> in_use{&real_platform};

}  // namespace

Platform& current() { return *in_use.load(); }

void replace(Platform* fake) { in_use.store(fake ? fake : &real_platform); }

std::string login_name() {
  const passwd* pw = getpwuid(geteuid());
  return pw && pw->pw_name ? pw->pw_name : "";
}

std::string home_dir() {
  if (const char* home = std::getenv("HOME")) return home;
  const passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

namespace {

// A file of ours stays ours: no program started later inherits it.
std::FILE* not_inherited(std::FILE* file) {
  if (file) fcntl(fileno(file), F_SETFD, FD_CLOEXEC);
  return file;
}

}  // namespace

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  return not_inherited(std::fopen(path.c_str(), mode));
}

std::FILE* create_new_file(const std::filesystem::path& path) { return not_inherited(std::fopen(path.c_str(), "wbx")); }

void keep_from_started_programs(std::intptr_t descriptor) {
  fcntl(static_cast<int>(descriptor), F_SETFD, FD_CLOEXEC);
}

int open_for_sending(const std::filesystem::path& path, std::uint64_t& size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

long read_at(int fd, char* buffer, std::size_t count, std::uint64_t offset) {
  return static_cast<long>(::pread(fd, buffer, count, static_cast<off_t>(offset)));
}

void close_file(int fd) { ::close(fd); }

std::optional<std::uint64_t> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
#if defined(__APPLE__)
    // macOS refuses more than OPEN_MAX however high the hard limit is.
    raised.rlim_cur = std::min<rlim_t>(raised.rlim_cur, OPEN_MAX);
#endif
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

void keep_broken_pipes_quiet() {
  // Blocked, the signal is never delivered and the send returns EPIPE;
  // threads started later inherit the mask.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

void mark_running(const std::string&) {}

std::optional<std::string> get_env(const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

void set_env(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

bool redirect_std_streams(const std::filesystem::path& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Started with a standard stream closed, the file gets that number; it is
  // moved above them, or closing it below would close the stream again.
  if (fd <= STDERR_FILENO) {
    const int above = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    if (above < 0) return false;
    fd = above;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const bool ok = dup2(fd, STDOUT_FILENO) >= 0 && dup2(fd, STDERR_FILENO) >= 0;
  close(fd);
  if (!ok) return false;
  // Writes into a closed stream may have marked the streams as failed.
  std::clearerr(stdout);
  std::clearerr(stderr);
  std::cout.clear();
  std::cerr.clear();
  // Every line reaches the file as it is written.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return true;
}

std::optional<std::string> resolve_listen_address(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  char text[INET_ADDRSTRLEN];
  const auto* first = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const bool ok = inet_ntop(AF_INET, &first->sin_addr, text, sizeof(text)) != nullptr;
  freeaddrinfo(found);
  if (!ok) return std::nullopt;
  return std::string(text);
}

bool can_bind(const std::string& address, int port) {
  const auto numeric = resolve_listen_address(address);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (!numeric || port < 0 || port > 65535 || inet_pton(AF_INET, numeric->c_str(), &addr.sin_addr) != 1)
    return false;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The server sets the same option, so a port left in TIME_WAIT by an
  // earlier run counts as free, as it is for the server.
  const int one = 1;
  const bool bound = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0 &&
                     ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return bound;
}

bool set_listen_options(std::intptr_t socket) {
  const int one = 1;
  return setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0;
}

bool has_stdout() {
  struct stat st;
  return fstat(STDOUT_FILENO, &st) == 0;
}

std::string system_error_text(int code) { return std::system_category().message(code); }

bool disk_full_error(int code) { return code == ENOSPC; }

void random_bytes(unsigned char* out, std::size_t count) {
  // getentropy hands out at most 256 bytes a call.
  while (count > 0) {
    const std::size_t part = std::min<std::size_t>(count, 256);
    if (::getentropy(out, part) != 0) throw std::system_error(errno, std::generic_category(), "getentropy");
    out += part;
    count -= part;
  }
}

void sync_file(const std::filesystem::path& path, std::error_code& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) error.assign(errno, std::generic_category());
  else error.clear();
  if (fd >= 0) ::close(fd);
}

void copy_file_as_is(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat st;
  if (stat(from.c_str(), &st) != 0)
    throw std::filesystem::filesystem_error("stat", from, std::error_code(errno, std::generic_category()));
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
#if defined(__APPLE__)
  const timespec times[2] = {st.st_atimespec, st.st_mtimespec};
#else
  const timespec times[2] = {st.st_atim, st.st_mtim};
#endif
  if (utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
    throw std::filesystem::filesystem_error("utimensat", to, std::error_code(errno, std::generic_category()));
}

namespace {

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // SO_NOSIGPIPE does the same where this flag is missing
#endif

[[noreturn]] void throw_errno(const char* what, int code = errno) {
  throw std::system_error(code, std::generic_category(), what);
}

// Waits until `fd` is ready for `events`; ETIMEDOUT once `deadline` has
// passed.
void wait_ready(int fd, short events, LocalConnection::Deadline deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw_errno("poll", ETIMEDOUT);
    const int n = poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    if (n > 0) return;
    if (n < 0 && errno != EINTR) throw_errno("poll");
  }
}

void before_deadline(LocalConnection::Deadline deadline) {
  if (std::chrono::steady_clock::now() >= deadline) throw_errno("deadline", ETIMEDOUT);
}

}  // namespace

LocalConnection::LocalConnection(int port, Deadline deadline) : socket_(-1), deadline_(deadline) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw_errno("socket");
  socket_ = fd;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
#ifdef SO_NOSIGPIPE
  const int no_sigpipe = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &no_sigpipe, sizeof(no_sigpipe));
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  try {
    if (port <= 0 || port > 65535) throw_errno("connect", EINVAL);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      if (errno != EINPROGRESS) throw_errno("connect");
      wait_ready(fd, POLLOUT, deadline_);
      int error = 0;
      socklen_t length = sizeof(error);
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) throw_errno("connect", error);
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  } catch (...) {
    close(fd);
    throw;
  }
}

LocalConnection::~LocalConnection() { close(static_cast<int>(socket_)); }

void LocalConnection::send_all(std::string_view data) {
  const int fd = static_cast<int>(socket_);
  while (!data.empty()) {
    before_deadline(deadline_);
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(fd, POLLOUT, deadline_);
    } else if (errno != EINTR) {
      throw_errno("send");
    }
  }
}

std::size_t LocalConnection::receive(char* buffer, std::size_t size) {
  const int fd = static_cast<int>(socket_);
  for (;;) {
    // Checked before each receive too: a peer that always has a byte ready
    // would otherwise never meet a wait that ends.
    before_deadline(deadline_);
    const ssize_t n = recv(fd, buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) wait_ready(fd, POLLIN, deadline_);
    else if (errno != EINTR) throw_errno("recv");
  }
}

void LocalConnection::interrupt() { shutdown(static_cast<int>(socket_), SHUT_RDWR); }

std::int64_t mtime_seconds(const std::filesystem::path& path, std::error_code& error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    error.assign(errno, std::generic_category());
    return 0;
  }
  error.clear();
  return static_cast<std::int64_t>(st.st_mtime);
}

// Any program may bring its window forward here.
void allow_others_to_come_forward() {}

void* load_module_entry(const std::string& file, const char* symbol) {
  // Never closed: a window toolkit cannot be unloaded safely once it ran.
  void* module = dlopen((executable_dir() / file).c_str(), RTLD_NOW | RTLD_LOCAL);
  return module ? dlsym(module, symbol) : nullptr;
}

}  // namespace kalvon_core::platform
