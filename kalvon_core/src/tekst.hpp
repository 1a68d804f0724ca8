// Small text helpers the core's modules share: trimming, ASCII letter case,
// percent-encoding and decoding, reading UTF-8 and readable type names. Letter case here is ASCII's
// alone: protocol words (header names, schemes, ".zip") are ASCII, and a
// locale must not change how they compare.
#pragma once

#include <string>
#include <string_view>
#include <typeinfo>

namespace kalvon_core {

// White space as the C locale's isspace sees it.
inline constexpr std::string_view BIALE_ZNAKI = " \t\r\n\f\v";

// `tekst` without the characters of `znaki` at its start and end.
std::string_view przytnij(std::string_view tekst, std::string_view znaki = BIALE_ZNAKI);
// `tekst` without the characters of `znaki` at its end.
std::string_view przytnij_koniec(std::string_view tekst, std::string_view znaki = BIALE_ZNAKI);

// `c` in lower case when it is an ASCII capital, else `c` itself.
char mala_litera(char c);
std::string ascii_lower(std::string_view tekst);
// Equal, and ordered, as if both were in lower case.
bool rowne_bez_wielkosci(std::string_view a, std::string_view b);
bool mniejsze_bez_wielkosci(std::string_view a, std::string_view b);

// Every "%XX" (two hexadecimal digits) as the byte XX, and "+" as a space
// when `plus_as_space`; a broken escape stays as it came.
std::string percent_decode(std::string_view text, bool plus_as_space = false);
// `text` with every byte as "%XX" (upper-case hexadecimal) but the unreserved
// ones (letters and digits of ASCII, "-", ".", "_", "~") and those in
// `also_kept`.
std::string percent_encode(std::string_view text, std::string_view also_kept = {});
// What a request's target keeps besides the unreserved bytes: the
// delimiters of paths and queries, and "%", so that a target encoded before
// passes unchanged. Controls, space, quotes, "<>\\^`{|}" and bytes past ASCII
// are encoded.
inline constexpr std::string_view REQUEST_TARGET_KEPT = "!#$%&'()*+,/:;=?@[]";

// Marks a byte that starts no valid UTF-8 sequence; no character has it.
inline constexpr char32_t NOT_UTF8 = 0xFFFFFFFF;
// The character that starts at `at` in `text` read as UTF-8: its code and
// its length in bytes; NOT_UTF8 and 1 for a byte that starts no valid
// sequence (an overlong form and a surrogate included).
struct Utf8Char {
  char32_t code;
  std::size_t length;
};
Utf8Char utf8_char_at(std::string_view text, std::size_t at);
// Calls `each(code, bytes)` for every character of `text` in turn, `bytes`
// being the character's own (one byte for NOT_UTF8).
template <class Each>
void for_each_utf8_char(std::string_view text, Each&& each) {
  for (std::size_t at = 0; at < text.size();) {
    const auto c = utf8_char_at(text, at);
    each(c.code, text.substr(at, c.length));
    at += c.length;
  }
}

// The type's name as the source spells it ("std::runtime_error"), or the
// compiler's own name when it cannot be read back.
std::string nazwa_typu(const std::type_info& typ);

}  // namespace kalvon_core
