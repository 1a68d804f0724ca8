// Paths to and from the UTF-8 text the core library's interfaces carry.
// A path made from narrow text, or turned into it, directly (path(string),
// path.string()) goes through Windows' ANSI code page there, which garbles
// or refuses a Polish name; these two convert as UTF-8 on every system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kalvon_core {

inline std::filesystem::path utf8_path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

}  // namespace kalvon_core
