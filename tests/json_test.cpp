// JSON from outside the program: nesting beyond a sane depth is refused like
// invalid text, by the reader and by the web layer's body reader.
#include "kalvon_core/json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kalvon_core/web.hpp"

using kalvon_core::json;
using kalvon_core::MAX_JSON_DEPTH;
using kalvon_core::parse_untrusted;

namespace {

std::string nested(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

}  // namespace

TEST(json_test, parse_untrusted_refuses_deep_nesting_and_invalid_text) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {nested(MAX_JSON_DEPTH), true},
      {nested(MAX_JSON_DEPTH + 1), false},
      {nested(100'000), false},
      {"{\"a\": " + nested(MAX_JSON_DEPTH) + "}", false},
      {std::string(100'000, '['), false},
      // Brackets inside text, escaped quotes among them, are no nesting.
      {"[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"]", true},
      {"{\"a\": [1, {\"b\": null}], \"c\": \"]]]\"}", true},
      {"{\"a\": ", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    const json value = parse_untrusted(c.text);
    EXPECT_EQ(!value.is_discarded(), c.valid);
    if (c.valid) {
      EXPECT_EQ(value, json::parse(c.text));
    }
  }
}

TEST(json_test, request_body_nested_too_deep_is_invalid_json) {
  kalvon_core::web::Request request;
  request.body = "{\"a\": " + nested(100'000) + "}";
  try {
    kalvon_core::web::json_body(request);
    FAIL() << "a body nested 100000 deep was taken";
  } catch (const kalvon_core::web::ValidationError& error) {
    EXPECT_EQ(error.to_json()[0]["type"], "json_invalid");
  }
}
