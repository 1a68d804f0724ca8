// Small text helpers the core's modules share: trimming, ASCII letter case,
// percent-decoding and readable type names. Letter case here is ASCII's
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
std::string male_litery(std::string_view tekst);
// Equal, and ordered, as if both were in lower case.
bool rowne_bez_wielkosci(std::string_view a, std::string_view b);
bool mniejsze_bez_wielkosci(std::string_view a, std::string_view b);

// Every "%XX" (two hexadecimal digits) as the byte XX, and "+" as a space
// when `plus_to_spacja`; a broken escape stays as it came.
std::string odkoduj_procenty(std::string_view tekst, bool plus_to_spacja = false);

// The type's name as the source spells it ("std::runtime_error"), or the
// compiler's own name when it cannot be read back.
std::string nazwa_typu(const std::type_info& typ);

}  // namespace kalvon_core
