// Comparing texts that hold times or stamps by their shape.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace kalvon_test {

// True when `text` has the shape of `pattern`, in which '9' stands for any
// digit.
inline bool has_shape(const std::string& text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  }
  return true;
}

}  // namespace kalvon_test
