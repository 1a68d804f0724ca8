// A fresh folder under the system's temporary folder, removed with all its
// content when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "kalvon_core/utf8_paths.hpp"
#include "platform/platform.hpp"

namespace kalvon_test {

class TempDir {
 public:
  // A name no other folder has: create_directory is false for one that
  // exists, and another random name is tried.
  TempDir() {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    do {
      path_ = base / kalvon_core::utf8_path("kalvon-test-" + std::to_string(random()));
    } while (!std::filesystem::create_directory(path_));
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / kalvon_core::utf8_path(name); }

 private:
  std::filesystem::path path_;
};

// The whole content of a file, as bytes; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The value of an environment variable, "<brak>" when it is not set.
inline std::string env(const char* name) { return kalvon_core::platform::get_env(name).value_or("<brak>"); }

// Sets (or, with nullptr, removes) an environment variable of this process,
// as UTF-8 text: on Windows through the wide environment, which the program
// reads (the narrow one takes the ANSI code page).
inline void set_env(const std::string& name, const char* value) {
#ifdef _WIN32
  kalvon_core::platform::set_env(name, value ? value : "");  // empty removes it there
#else
  if (value) setenv(name.c_str(), value, 1);
  else unsetenv(name.c_str());
#endif
}

// Sets an environment variable for the length of a scope and restores the
// earlier value (or its absence) afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    old_ = kalvon_core::platform::get_env(name_);
    set_env(name_, value);
  }
  // A path as the variable's UTF-8 text (a path's c_str() is UTF-16 on
  // Windows).
  ScopedEnv(std::string name, const std::filesystem::path& value) : ScopedEnv(std::move(name), kalvon_core::utf8_text(value).c_str()) {}
  ~ScopedEnv() { set_env(name_, old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kalvon_test
