// JSON as the core library uses it: key order kept wherever it is part of a
// contract, and the one rule for values that count as true or false.
#pragma once

#include <nlohmann/json.hpp>

namespace kalvon_core {

using json = nlohmann::ordered_json;

// False-like: null, false, zero, the empty text, an empty list or an empty
// map. Everything else is true-like (the text "0" included). Settings,
// window reports and the repair report all use this rule.
bool true_like(const json& value);

}  // namespace kalvon_core
