// JSON as the core library uses it: key order kept wherever it is part of a
// contract, and the one rule for values that count as true or false.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kalvon_core {

using json = nlohmann::ordered_json;

// False-like: null, false, zero, the empty text, an empty list or an empty
// map. Everything else is true-like (the text "0" included). Settings,
// window reports and the repair report all use this rule.
bool true_like(const json& value);

// The deepest nesting of lists and maps taken from outside the program.
inline constexpr std::size_t MAX_JSON_DEPTH = 100;

// JSON text that came from outside the program (a request body, a stored
// setting, a report file), parsed. Text that is not valid JSON, and text
// nesting lists and maps deeper than MAX_JSON_DEPTH, give a discarded value:
// writing a value out again recurses once per level, so a deep one could
// exhaust the stack.
json parse_untrusted(std::string_view text);

// `value` as one-line JSON text, characters beyond ASCII as themselves.
// Throws std::invalid_argument for a number that is not finite (NaN,
// ±infinity: JSON cannot hold them, and the writer would put null) and
// json::type_error for text that is not UTF-8.
std::string to_json_text(const json& value);

}  // namespace kalvon_core
