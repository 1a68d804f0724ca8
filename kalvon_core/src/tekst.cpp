// The shared text helpers of tekst.hpp.
#include "tekst.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace kalvon_core {

namespace {

int cyfra_szesnastkowa(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view przytnij(std::string_view tekst, std::string_view znaki) {
  const auto od = tekst.find_first_not_of(znaki);
  if (od == std::string_view::npos) return {};
  return tekst.substr(od, tekst.find_last_not_of(znaki) - od + 1);
}

std::string_view przytnij_koniec(std::string_view tekst, std::string_view znaki) {
  const auto ostatni = tekst.find_last_not_of(znaki);
  return ostatni == std::string_view::npos ? std::string_view() : tekst.substr(0, ostatni + 1);
}

char mala_litera(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string male_litery(std::string_view tekst) {
  std::string wynik(tekst);
  std::transform(wynik.begin(), wynik.end(), wynik.begin(), mala_litera);
  return wynik;
}

bool rowne_bez_wielkosci(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return mala_litera(x) == mala_litera(y); });
}

bool mniejsze_bez_wielkosci(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(mala_litera(x)) < static_cast<unsigned char>(mala_litera(y));
  });
}

std::string odkoduj_procenty(std::string_view tekst, bool plus_to_spacja) {
  std::string wynik;
  wynik.reserve(tekst.size());
  for (std::size_t i = 0; i < tekst.size(); ++i) {
    const int a = tekst[i] == '%' && i + 2 < tekst.size() ? cyfra_szesnastkowa(tekst[i + 1]) : -1;
    const int b = a >= 0 ? cyfra_szesnastkowa(tekst[i + 2]) : -1;
    if (b >= 0) {
      wynik += static_cast<char>(a * 16 + b);
      i += 2;
    } else {
      wynik += plus_to_spacja && tekst[i] == '+' ? ' ' : tekst[i];
    }
  }
  return wynik;
}

std::string nazwa_typu(const std::type_info& typ) {
  int stan = 0;
  const std::unique_ptr<char, decltype(&std::free)> nazwa(abi::__cxa_demangle(typ.name(), nullptr, nullptr, &stan),
                                                           &std::free);
  return stan == 0 && nazwa ? nazwa.get() : typ.name();
}

}  // namespace kalvon_core
