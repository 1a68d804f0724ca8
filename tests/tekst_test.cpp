// The core's shared text helpers.
#include <gtest/gtest.h>

#include <stdexcept>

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
  EXPECT_EQ(male_litery("ĄB.ZIP"), "Ąb.zip");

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
    EXPECT_EQ(odkoduj_procenty(c.tekst, c.plus_to_spacja), c.odkodowany);
  }
}

TEST(tekst_test, type_names_read_as_in_the_source) {
  EXPECT_EQ(nazwa_typu(typeid(std::runtime_error)), "std::runtime_error");
  EXPECT_EQ(nazwa_typu(typeid(int)), "int");
}
