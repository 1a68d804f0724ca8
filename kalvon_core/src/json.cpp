// The truth rule for JSON values shared by settings, reports and routes, and
// the reader for JSON from outside.
#include "kalvon_core/json.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace kalvon_core {

namespace {

// One pass over the brackets outside strings, without recursion. In valid
// JSON a backslash in a string escapes exactly the character after it; text
// that is not valid JSON is refused by the parser whatever this finds.
bool nests_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

json parse_untrusted(std::string_view text) {
  if (nests_too_deep(text)) return json(json::value_t::discarded);
  return json::parse(text, nullptr, /*allow_exceptions=*/false);
}

bool true_like(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return false;
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case json::value_t::number_float:
      return value.get<double>() != 0.0;
    // json::empty() is false for every string and binary, so those ask
    // their own content.
    case json::value_t::string:
      return !value.get_ref<const json::string_t&>().empty();
    case json::value_t::binary:
      return !value.get_binary().empty();
    case json::value_t::array:
    case json::value_t::object:
      return !value.empty();
  }
  return true;
}

std::string to_json_text(const json& value) {
  // Walked with a list of its own rather than recursion, like the reader.
  std::vector<const json*> pending{&value};
  while (!pending.empty()) {
    const json* current = pending.back();
    pending.pop_back();
    if (current->is_number_float() && !std::isfinite(current->get<double>()))
      throw std::invalid_argument("a number that is not finite cannot be written as JSON");
    if (current->is_structured())
      for (const json& member : *current) pending.push_back(&member);
  }
  return value.dump(-1, ' ', false, json::error_handler_t::strict);
}

}  // namespace kalvon_core
