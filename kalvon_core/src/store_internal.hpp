// Helpers shared by the store's source files: UTF-8 text to and from paths.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kalvon_core::store::detail {

inline std::filesystem::path to_path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace kalvon_core::store::detail
