// The platform on Linux and other Unix-like systems, beside the shared
// POSIX part: xdg-open for the browser, /proc for the program's folder.
#include <pthread.h>

#include "platform/platform.hpp"
#include "platform/posix.hpp"

namespace kalvon_core::platform {

std::string system_id() { return "linux"; }

const char* browser_opener() { return "xdg-open"; }

void name_this_thread(const std::string& name) {
  // Linux takes at most 15 characters.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

namespace {

// No AppKit here: the Dock identity is macOS's alone.
class NoAppKit final : public AppKit {
 public:
  bool load() override { return false; }
  void* localized_info_dictionary() override { return nullptr; }
  void* info_dictionary() override { return nullptr; }
  void set_value(void*, const std::string&, const std::string&) override {}
  void* image_by_referencing_file(const std::string&) override { return nullptr; }
  void set_application_icon_image(void*) override {}
};

}  // namespace

AppKit& appkit() {
  static NoAppKit none;
  return none;
}

}  // namespace kalvon_core::platform
