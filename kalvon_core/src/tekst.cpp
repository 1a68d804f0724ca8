// The shared text helpers of tekst.hpp.
#include "tekst.hpp"

#include <cxxabi.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace kalvon_core {

namespace {

// Value of one hexadecimal digit in either case, or -1 for any other character; percent_decode
// treats -1 as a broken escape.
int cyfra_szesnastkowa(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The result is a view into `tekst`, so it must not outlive it. Example: "  ab " gives od 2 and
// last 3, so substr(2, 2) is "ab". Text made only of `znaki` gives an empty view.
std::string_view przytnij(std::string_view tekst, std::string_view znaki) {
  const auto od = tekst.find_first_not_of(znaki);
  if (od == std::string_view::npos) return {};
  return tekst.substr(od, tekst.find_last_not_of(znaki) - od + 1);
}

std::string_view przytnij_koniec(std::string_view tekst, std::string_view znaki) {
  const auto ostatni = tekst.find_last_not_of(znaki);
  return ostatni == std::string_view::npos ? std::string_view() : tekst.substr(0, ostatni + 1);
}

// Only 'A' to 'Z' change, so UTF-8 bytes past ASCII pass untouched.
char mala_litera(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view tekst) {
  std::string wynik(tekst);
  std::transform(wynik.begin(), wynik.end(), wynik.begin(), mala_litera);
  return wynik;
}

// The four-iterator std::equal returns false at once when the lengths differ.
bool rowne_bez_wielkosci(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return mala_litera(x) == mala_litera(y); });
}

// Bytes compare as unsigned, so bytes past ASCII sort after all ASCII, and a prefix sorts before
// the longer text.
bool mniejsze_bez_wielkosci(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(mala_litera(x)) < static_cast<unsigned char>(mala_litera(y));
  });
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs both digit bytes present. "a%41" decodes at i 1 (3 < 4) to 'A', while a
    // trailing "%4" fails the size test and is copied as is.
    const int a = text[i] == '%' && i + 2 < text.size() ? cyfra_szesnastkowa(text[i + 1]) : -1;
    const int b = a >= 0 ? cyfra_szesnastkowa(text[i + 2]) : -1;
    if (b >= 0) {
      result += static_cast<char>(a * 16 + b);
      i += 2;
    } else {
      // Decoded bytes are not looked at again, so "%2B" yields '+', never a space.
      result += plus_as_space && text[i] == '+' ? ' ' : text[i];
    }
  }
  return result;
}

std::string percent_encode(std::string_view text, std::string_view also_kept) {
  constexpr std::string_view digits = "0123456789ABCDEF";
  std::string result;
  result.reserve(text.size());
  for (const char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved || also_kept.find(c) != std::string_view::npos) {
      result += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    result += '%';
    // High nibble, then low nibble: a space (0x20) becomes "%20".
    result += digits[byte >> 4];
    result += digits[byte & 0xf];
  }
  return result;
}

Utf8Char utf8_char_at(std::string_view text, std::size_t at) {
  utf8proc_int32_t code = 0;
  const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()) + at,
                                       static_cast<utf8proc_ssize_t>(text.size() - at), &code);
  // On a decoding error one byte is consumed, so for_each_utf8_char always moves forward.
  if (length <= 0) return {NOT_UTF8, 1};
  return {static_cast<char32_t>(code), static_cast<std::size_t>(length)};
}

std::string nazwa_typu(const std::type_info& typ) {
  int stan = 0;
  // __cxa_demangle returns a malloc'd buffer, hence std::free as deleter; stan is 0 on success.
  const std::unique_ptr<char, decltype(&std::free)> nazwa(abi::__cxa_demangle(typ.name(), nullptr, nullptr, &stan),
                                                           &std::free);
  return stan == 0 && nazwa ? nazwa.get() : typ.name();
}

}  // namespace kalvon_core
