// The table behind kalvon_core/file_ops.hpp: one overridable entry per
// operation, so that a test can make a rename, a removal, a copy, a write or
// an fsync fail as a full disk or missing rights would, at any step of an
// operation, without real hardware faults.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace kalvon_core::platform {

// Each entry does its work or sets `error`; none throws.
struct FileOps {
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error)> rename;
  std::function<bool(const std::filesystem::path& path, std::error_code& error)> remove;
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error)> copy;
  std::function<void(const std::filesystem::path& path, std::string_view data, std::error_code& error)> write;
  std::function<void(const std::filesystem::path& path, std::error_code& error)> sync;
};

// The system's own operations.
FileOps real_file_ops();

// The table in use, at first real_file_ops(). A test changes it only while
// no file operation runs, and puts the real one back when it ends.
FileOps& file_ops();

}  // namespace kalvon_core::platform
