// What the repair's unit tests reach beside the public header: the health
// test of one file, the report's text, and a hook after each step.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kalvon_core/json.hpp"

namespace kalvon_core::naprawa_bazy {

// True when the database file `sciezka`, opened read-only, passes SQLite's
// quick check and holds every table named in `wymagane`. Any SQLite failure
// gives false.
bool _baza_zdrowa(const std::string& sciezka, const std::vector<std::string>& wymagane);

// The repair report's text: the record's members on one line, ", " and ": "
// as separators, non-ASCII characters as themselves, no line break at the end.
std::string _tekst_raportu(const json& raport);

// When set, called with a step's name after each step of a repair, so that a
// test can end the process there as a kill would. The steps: "odlozona",
// "boczne_odlozone", "kopia_gotowa", "raport_gotowy", "boczne_usuniete",
// "baza_na_miejscu", "raport_na_miejscu".
extern void (*_po_kroku)(std::string_view krok);

}  // namespace kalvon_core::naprawa_bazy
