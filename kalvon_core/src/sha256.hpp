// SHA-256 of a text, for the account sign. Our own few lines: a crypto
// library for this one digest would cost the program megabytes of memory.
#pragma once

#include <array>
#include <string_view>

namespace kalvon_core {

std::array<unsigned char, 32> sha256(std::string_view text);

}  // namespace kalvon_core
