// The platform on Linux, beside the shared
// POSIX part: xdg-open for the browser, /proc for the program's folder,
// sendfile for files sent over sockets, os-release for the system's name.
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "platform/platform.hpp"
#include "platform/posix.hpp"

namespace kalvon_core::platform {

std::string system_id() { return "linux"; }

std::string system_name() {
  // The distribution says which it is; without its file the general name
  // stands.
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);)
    if (line.starts_with("PRETTY_NAME=")) {
      std::string name = line.substr(12);
      if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
      return name;
    }
  return "inny system";
}

const char* browser_opener() { return "xdg-open"; }

void name_this_thread(const std::string& name) {
  // Linux takes at most 15 characters.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void close_descriptors_from(int first, int most_descriptors) {
  // One call since Linux 5.9; a loop on older kernels.
  if (close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  for (int fd = first; fd < most_descriptors; ++fd) close(fd);
}

void keep_allocator_small() {
#if defined(__GLIBC__)
  // Set, the limits stay fixed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
#endif
}

void return_free_memory() {
#if defined(__GLIBC__)
  // Every arena, also those of threads that have ended.
  malloc_trim(0);
#endif
}

long send_file_part(std::intptr_t socket, int fd, std::uint64_t offset, std::uint64_t count) {
  auto at = static_cast<off_t>(offset);
  const auto n = ::sendfile(static_cast<int>(socket), fd, &at, std::min<std::uint64_t>(count, 1 << 20));
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  return n == 0 ? -1 : n;  // a file that shrank under us ends the answer
}

int more_follows_flag() { return MSG_MORE; }

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

// No AppKit here: the Dock identity is macOS's alone.
AppKit& appkit() {
  static AppKit none;
  return none;
}

}  // namespace kalvon_core::platform
