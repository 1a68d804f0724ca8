// Outside text made fit for the logs.
#include <gtest/gtest.h>

#include "errors/log_text.hpp"

using kalvon_core::escape_for_log;

// Each case gives the expected text twice: escape_for_log alone writes every control byte, line
// feed included, as a lowercase \x escape, and with true it keeps only the line feed raw, while
// carriage return and tab stay escaped.
TEST(log_text_test, control_characters_and_broken_bytes_are_escaped_utf8_is_kept) {
  const struct {
    std::string text;
    std::string logged;
    std::string logged_keeping_line_breaks;
  } cases[] = {
      {"zażółć gęślą jaźń ŻÓŁW €𝄞", "zażółć gęślą jaźń ŻÓŁW €𝄞", "zażółć gęślą jaźń ŻÓŁW €𝄞"},
      {"\x1b[31mczerwony", "\\x1b[31mczerwony", "\\x1b[31mczerwony"},
      {std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
      {"a\xff" "b", "a\\xffb", "a\\xffb"},
      {"wiersz\ndrugi\r\t\x7f", "wiersz\\x0adrugi\\x0d\\x09\\x7f", "wiersz\ndrugi\\x0d\\x09\\x7f"},
      // A C1 control, an overlong "/", a surrogate, a cut sequence at the end.
      {"\xc2\x9b" "1m", "\\xc2\\x9b1m", "\\xc2\\x9b1m"},
      {"\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
      {"ż\xc5", "ż\\xc5", "ż\\xc5"},
  };
  // Valid multi-byte UTF-8 passes unchanged, and each byte of an invalid or cut sequence is
  // escaped on its own, as the last four cases show.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(escape_for_log(c.text), c.logged);
    EXPECT_EQ(escape_for_log(c.text, true), c.logged_keeping_line_breaks);
  }
}
