// Arkadon's program settings, kept by the data store under "settings".
#include "app/ustawienia.hpp"

#include <fmt/format.h>

#include <set>

#include "kalvon_core/errors.hpp"
#include "kalvon_core/store.hpp"

namespace arkadon::app::ustawienia {
namespace {

namespace store = kalvon_core::store;
namespace web = kalvon_core::web;
using kalvon_core::errors::UserError;

// A whole-number setting: its allowed range and how the interface names it.
struct Zakres {
  const char* klucz;
  std::int64_t od;
  std::int64_t do_;
  const char* nazwa;
};

// Only the whole-number settings are listed; "lan_full_access" is a boolean and zmien checks it on
// its own, so zakres returns nullptr for it.
constexpr Zakres LICZBOWE[] = {
    {"uploads_keep_days", 1, 3650, "Liczba dni przechowywania przesłanych plików"},
    {"output_keep_days", 1, 3650, "Liczba dni przechowywania wyników"},
    {"backups_keep", 1, 100, "Liczba przechowywanych kopii zapasowych"},
    {"upload_limit_mb", 1, 16384, "Największy rozmiar przesyłanego pliku (MB)"},
};

// A linear search by key; nullptr for any key not in LICZBOWE, which callers read as "no range to
// check".
const Zakres* zakres(const std::string& klucz) {
  for (const auto& z : LICZBOWE)
    if (klucz == z.klucz) return &z;
  return nullptr;
}

// Both bounds are inclusive and the value must be stored as an integer: for "backups_keep", 100
// passes, 101 fails, and 10.0 or "10" fail even though in range.
bool w_zakresie(const json& wartosc, const Zakres& z) {
  return wartosc.is_number_integer() && wartosc.get<std::int64_t>() >= z.od && wartosc.get<std::int64_t>() <= z.do_;
}

}  // namespace

json domyslne() {
  return {{"lan_full_access", false},
          {"uploads_keep_days", 30},
          {"output_keep_days", 30},
          {"backups_keep", 10},
          {"upload_limit_mb", 4096}};
}

json obecne() { return store::settings(domyslne()); }

json zmien(const json& zmiany) {
  const json wzor = domyslne();
  // Every member is checked before anything is stored, so one bad value throws and leaves all
  // settings as they were.
  for (const auto& [klucz, wartosc] : zmiany.items()) {
    if (klucz == "lan_full_access" && !wartosc.is_boolean())
      throw UserError("Dostęp z sieci można tylko włączyć albo wyłączyć.");
    if (const Zakres* z = zakres(klucz); z && !w_zakresie(wartosc, *z))
      throw UserError(fmt::format("{} musi być liczbą całkowitą od {} do {}.", z->nazwa, z->od, z->do_));
  }
  std::set<std::string> dozwolone;
  // The keys allowed to be stored are exactly the keys of the defaults.
  for (const auto& [klucz, _] : wzor.items()) dozwolone.insert(klucz);
  return store::update_settings(wzor, zmiany, dozwolone);
}

std::int64_t liczba(const json& ustawienia, const std::string& klucz) {
  const Zakres* z = zakres(klucz);
  const json& domyslna = domyslne().at(klucz);
  // A missing, non-integer or out-of-range stored value falls back to the default: "backups_keep"
  // stored as 0 yields 10.
  if (!z || !ustawienia.contains(klucz) || !w_zakresie(ustawienia[klucz], *z)) return domyslna.get<std::int64_t>();
  return ustawienia[klucz].get<std::int64_t>();
}

void zarejestruj_trasy(web::App& app) {
  app.add_route({"GET"}, "/api/ustawienia",
                [](const web::Request&, web::Response& res) { web::send_json(res, obecne()); });
  app.add_route({"POST"}, "/api/ustawienia", [](const web::Request& req, web::Response& res) {
    web::send_json(res, zmien(web::json_body(req)));
  });
}

}  // namespace arkadon::app::ustawienia
