// The platform on macOS, beside the shared POSIX part: `open` for the
// browser, the loader's record of the program's path.
#include <mach-o/dyld.h>
#include <pthread.h>

#include <vector>

#include "platform/platform.hpp"
#include "platform/posix.hpp"

namespace kalvon_core::platform {

std::string system_id() { return "darwin"; }

const char* browser_opener() { return "open"; }

void name_this_thread(const std::string& name) { pthread_setname_np(name.c_str()); }

std::filesystem::path executable_dir() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> path(size);
  if (_NSGetExecutablePath(path.data(), &size) != 0) return std::filesystem::current_path();
  return std::filesystem::weakly_canonical(path.data()).parent_path();
}

}  // namespace kalvon_core::platform
