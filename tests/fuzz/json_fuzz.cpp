// The reader of JSON from outside the program, as request bodies, stored
// settings and report files reach it. What it accepts nests no deeper than
// the limit and can be written out and read back as the same value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalvon_core/json.hpp"
#include "kalvon_core/web.hpp"

using kalvon_core::json;

namespace {

// The deepest nesting of `value`, walked without recursion.
std::size_t depth(const json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [current, level] = pending.back();
    pending.pop_back();
    if (!current->is_structured()) continue;
    deepest = std::max(deepest, level + 1);
    for (const json& member : *current) pending.emplace_back(&member, level + 1);
  }
  return deepest;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const json value = kalvon_core::parse_untrusted(text);

  // A request body goes through the web layer's reader, which answers
  // anything it refuses with a validation error and nothing else.
  kalvon_core::web::Request request;
  request.body = std::string(text);
  try {
    const json body = kalvon_core::web::json_body(request);
    check(body.is_object() && (text.empty() || body == value));
  } catch (const kalvon_core::web::ValidationError&) {
    check(value.is_discarded() || !value.is_object());
  }

  if (value.is_discarded()) return 0;
  check(depth(value) <= kalvon_core::MAX_JSON_DEPTH);
  kalvon_core::true_like(value);
  // The reader takes only UTF-8 and finite numbers, so writing never fails.
  const std::string written = kalvon_core::to_json_text(value);
  check(kalvon_core::parse_untrusted(written) == value);
  return 0;
}
