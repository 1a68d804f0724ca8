// What the platform does the same on every system: which of the system's
// calls shows a folder, decided here so that the rules of every system are
// exercised through a test's fake on any machine.
#include "platform/platform.hpp"

namespace kalvon_core::platform {

bool network_or_device_path(std::string_view path) {
  const auto separator = [&path](std::size_t i) { return i < path.size() && (path[i] == '\\' || path[i] == '/'); };
  return (separator(0) && separator(1)) || path.substr(0, 4) == "\\??\\";
}

bool Platform::show_folder(const std::string& folder, System system) {
  switch (system) {
    case System::MacOS:
      return start({"open", "-R", folder});
    case System::Windows:
      // Refused before any call: the shell would connect to the host
      // named, handing it the user's credentials, or open the device.
      return !network_or_device_path(folder) && shell_open(folder);
    case System::Other:
      break;
  }
  return start({"xdg-open", folder});
}

}  // namespace kalvon_core::platform
