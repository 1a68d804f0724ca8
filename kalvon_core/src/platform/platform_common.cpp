// What the platform does the same on every system: which of the system's
// calls shows a folder, decided here so that the rules of every system are
// exercised through a test's fake on any machine; and the file operations
// that tests can make fail.
#include <cerrno>
#include <cstdio>

#include "kalvon_core/file_ops.hpp"
#include "platform/file_ops_internal.hpp"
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

// ---------------------------------------------------------------------------
// File operations, through the table that tests may change.

namespace kalvon_core::platform {
namespace {

void write_whole(const std::filesystem::path& path, std::string_view data, std::error_code& error) {
  std::FILE* file = open_file(path, "wb");
  if (!file) {
    error.assign(errno, std::generic_category());
    return;
  }
  errno = 0;
  int code = std::fwrite(data.data(), 1, data.size(), file) == data.size() ? 0 : (errno ? errno : EIO);
  // A full disk may show only when the buffered rest is written out here.
  if (std::fclose(file) != 0 && !code) code = errno ? errno : EIO;
  if (code) error.assign(code, std::generic_category());
  else error.clear();
}

}  // namespace

FileOps real_file_ops() {
  return {
      [](const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error) {
        std::filesystem::rename(from, to, error);
      },
      [](const std::filesystem::path& path, std::error_code& error) { return std::filesystem::remove(path, error); },
      [](const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error) {
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
      },
      write_whole,
      sync_file,
  };
}

FileOps& file_ops() {
  static FileOps in_use = real_file_ops();
  return in_use;
}

}  // namespace kalvon_core::platform

namespace kalvon_core::file_ops {

namespace fs = std::filesystem;

void rename(const fs::path& from, const fs::path& to, std::error_code& error) noexcept {
  platform::file_ops().rename(from, to, error);
}

void rename(const fs::path& from, const fs::path& to) {
  std::error_code error;
  file_ops::rename(from, to, error);
  if (error) throw fs::filesystem_error("rename", from, to, error);
}

bool remove(const fs::path& path, std::error_code& error) noexcept { return platform::file_ops().remove(path, error); }

bool remove(const fs::path& path) {
  std::error_code error;
  const bool removed = file_ops::remove(path, error);
  if (error) throw fs::filesystem_error("remove", path, error);
  return removed;
}

void copy(const fs::path& from, const fs::path& to, std::error_code& error) noexcept {
  platform::file_ops().copy(from, to, error);
}

void copy(const fs::path& from, const fs::path& to) {
  std::error_code error;
  file_ops::copy(from, to, error);
  if (error) throw fs::filesystem_error("copy", from, to, error);
}

void write(const fs::path& path, std::string_view data, std::error_code& error) noexcept {
  platform::file_ops().write(path, data, error);
}

void write(const fs::path& path, std::string_view data) {
  std::error_code error;
  file_ops::write(path, data, error);
  if (error) throw fs::filesystem_error("write", path, error);
}

void sync(const fs::path& path, std::error_code& error) noexcept { platform::file_ops().sync(path, error); }

void sync(const fs::path& path) {
  std::error_code error;
  file_ops::sync(path, error);
  if (error) throw fs::filesystem_error("fsync", path, error);
}

}  // namespace kalvon_core::file_ops
