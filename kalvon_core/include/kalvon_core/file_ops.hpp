// The file operations that a full disk or missing rights make fail, for the
// code that must lose nothing when they do: the database repair, uploads and
// backups. They go through the platform layer, where a test can make any of
// them fail at will; otherwise each does what its std::filesystem namesake
// does. The throwing forms throw std::filesystem::filesystem_error with the
// system's code and the path; the others set `error` and never throw.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace kalvon_core::file_ops {

// Renames `from` to `to`, replacing a file of that name.
void rename(const std::filesystem::path& from, const std::filesystem::path& to);
void rename(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error) noexcept;

// Removes the file or empty folder `path`; false when there was none.
bool remove(const std::filesystem::path& path);
bool remove(const std::filesystem::path& path, std::error_code& error) noexcept;

// Copies the file `from` to `to`, replacing it.
void copy(const std::filesystem::path& from, const std::filesystem::path& to);
void copy(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error) noexcept;

// Writes `data` as the whole content of the file `path`, creating or
// replacing it. A failure may leave part of it there.
void write(const std::filesystem::path& path, std::string_view data);
void write(const std::filesystem::path& path, std::string_view data, std::error_code& error) noexcept;

// Flushes the file `path` to the disk (fsync), so that a rename after it
// cannot leave an empty or partial file under the new name after a power
// cut.
void sync(const std::filesystem::path& path);
void sync(const std::filesystem::path& path, std::error_code& error) noexcept;

}  // namespace kalvon_core::file_ops
