// The core's shared text helpers.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tekst.hpp"

using namespace kalvon_core;

TEST(tekst_test, trimming_takes_only_the_given_characters_at_the_ends) {
  const struct {
    std::string_view tekst, znaki, przyciety, bez_konca;
  } cases[] = {
      {" \t a b \r\n\f\v", BIALE_ZNAKI, "a b", " \t a b"},
      {" \r\n", BIALE_ZNAKI, "", ""},
      {"", BIALE_ZNAKI, "", ""},
      // OWS alone: a line break stays, so a header value keeps it for its checks.
      {"\t x \r", " \t", "x \r", "\t x \r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tekst);
    EXPECT_EQ(przytnij(c.tekst, c.znaki), c.przyciety);
    EXPECT_EQ(przytnij_koniec(c.tekst, c.znaki), c.bez_konca);
  }
}

TEST(tekst_test, letter_case_is_ascii_only_and_orders_as_lower_case) {
  EXPECT_TRUE(rowne_bez_wielkosci("Content-LENGTH", "content-length"));
  EXPECT_FALSE(rowne_bez_wielkosci("Ą", "ą"));
  EXPECT_FALSE(rowne_bez_wielkosci("host", "hosts"));
  // A NUL byte is a character like any other, not the end of the text.
  EXPECT_FALSE(rowne_bez_wielkosci(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
  EXPECT_EQ(ascii_lower("ĄB.ZIP"), "Ąb.zip");

  EXPECT_TRUE(mniejsze_bez_wielkosci("a", "B"));
  EXPECT_TRUE(mniejsze_bez_wielkosci("Host", "hosts"));
  EXPECT_FALSE(mniejsze_bez_wielkosci("HOST", "host"));
  EXPECT_FALSE(mniejsze_bez_wielkosci("host", "HOST"));
  // Bytes past ASCII order after every letter, as unsigned bytes.
  EXPECT_TRUE(mniejsze_bez_wielkosci("z", "\xc4\x85"));
}

TEST(tekst_test, percent_decoding_keeps_broken_escapes) {
  const struct {
    std::string_view tekst;
    bool plus_to_spacja;
    std::string odkodowany;
  } cases[] = {
      {"%C5%82%c3%b3d%C5%BA", false, "łódź"},
      {"a+b%2B", true, "a b+"},
      {"a+b", false, "a+b"},
      {"%zz%4%", false, "%zz%4%"},
      {"100%%41", false, "100%A"},
      {"%00", false, std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tekst);
    EXPECT_EQ(percent_decode(c.tekst, c.plus_to_spacja), c.odkodowany);
  }
}

// The three encoders the callers had each written for themselves, byte by
// byte: which bytes each kept as they were. percent_encode with the caller's
// `also_kept` must give each the same output for every byte.
TEST(tekst_test, percent_encoding_keeps_what_each_caller_kept) {
  const auto unreserved = [](unsigned char b) {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
           b == '_' || b == '~';
  };
  const struct {
    const char* caller;
    std::string_view also_kept;
    std::function<bool(unsigned char)> kept;
  } cases[] = {
      // A download's file name in Content-Disposition's filename*.
      {"the download header", {}, unreserved},
      // A database path as an SQLite URI.
      {"the database URI", "/", [&](unsigned char b) { return unreserved(b) || b == '/'; }},
      // The target of the local client's request line.
      {"the request target", REQUEST_TARGET_KEPT,
       [](unsigned char b) {
         return b > 0x20 && b < 0x7f && b != '"' && b != '<' && b != '>' && b != '\\' && b != '^' && b != '`' &&
                b != '{' && b != '|' && b != '}';
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller);
    for (int b = 0; b < 256; ++b) {
      const auto byte = static_cast<unsigned char>(b);
      char escaped[12];
      std::snprintf(escaped, sizeof escaped, "%%%02X", b);
      const std::string expected = c.kept(byte) ? std::string(1, static_cast<char>(byte)) : escaped;
      EXPECT_EQ(percent_encode(std::string(1, static_cast<char>(byte)), c.also_kept), expected) << b;
    }
  }
  EXPECT_EQ(percent_encode("Łódź 100%.pdf"), "%C5%81%C3%B3d%C5%BA%20100%25.pdf");
  EXPECT_EQ(percent_encode("/home/a b/x?.sqlite", "/"), "/home/a%20b/x%3F.sqlite");
  EXPECT_EQ(percent_encode("/api/x?a=1&b=%C5\"ż", REQUEST_TARGET_KEPT), "/api/x?a=1&b=%C5%22%C5%BC");
  // Decoding undoes it.
  const std::string every_byte = [] {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    return all;
  }();
  EXPECT_EQ(percent_decode(percent_encode(every_byte)), every_byte);
}

TEST(tekst_test, utf8_is_read_character_by_character) {
  const struct {
    std::string_view text;
    std::vector<char32_t> codes;
    std::vector<std::string_view> bytes;
  } cases[] = {
      {"", {}, {}},
      {"aż€😀", {U'a', U'ż', U'€', U'😀'}, {"a", "ż", "€", "😀"}},
      // Every byte that starts no valid sequence is one NOT_UTF8 of its own;
      // the character after it is read again from its own first byte.
      {"\xC5", {NOT_UTF8}, {"\xC5"}},
      {"\xC5z", {NOT_UTF8, U'z'}, {"\xC5", "z"}},
      {"\x80\xBF", {NOT_UTF8, NOT_UTF8}, {"\x80", "\xBF"}},
      // Overlong forms and surrogates are no UTF-8.
      {"\xC0\xAF", {NOT_UTF8, NOT_UTF8}, {"\xC0", "\xAF"}},
      {"\xED\xA0\x80", {NOT_UTF8, NOT_UTF8, NOT_UTF8}, {"\xED", "\xA0", "\x80"}},
      {"\xF4\x90\x80\x80", {NOT_UTF8, NOT_UTF8, NOT_UTF8, NOT_UTF8}, {"\xF4", "\x90", "\x80", "\x80"}},
      {std::string_view("a\0b", 3), {U'a', U'\0', U'b'}, {"a", std::string_view("\0", 1), "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<char32_t> codes;
    std::vector<std::string_view> bytes;
    for_each_utf8_char(c.text, [&](char32_t code, std::string_view its_bytes) {
      codes.push_back(code);
      bytes.push_back(its_bytes);
    });
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(bytes, c.bytes);
  }
}

TEST(tekst_test, type_names_read_as_in_the_source) {
  EXPECT_EQ(nazwa_typu(typeid(std::runtime_error)), "std::runtime_error");
  EXPECT_EQ(nazwa_typu(typeid(int)), "int");
}
