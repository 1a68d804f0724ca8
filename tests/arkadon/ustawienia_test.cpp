// Arkadon's settings changed as the interface changes them: each whole-number
// setting takes every whole number of its range, both ends included, and
// refuses anything else with its Polish sentence, changing nothing.
#include "app/ustawienia.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kalvon_core/errors.hpp"
#include "kalvon_core/product.hpp"
#include "kalvon_core/store.hpp"
#include "support/temp_dir.hpp"

namespace ustawienia = arkadon::app::ustawienia;
using kalvon_core::json;

// Each key gets six values: 1 and maks are the range's ends and must be taken, while 0 and maks+1
// lie just outside it and a fraction and a string are never whole numbers. For backups_keep, 1 and
// 100 are taken, and 0, 101, 2.5 and "5" are refused.
TEST(ustawienia_test, whole_number_settings_take_their_range_and_nothing_else) {
  kalvon_test::TempDir dir;
  kalvon_test::ScopedEnv data{"ARKADON_DATA", (dir / "data").c_str()};
  kalvon_core::product::configure(kalvon_core::product::ARKADON, "test", dir.path().string());
  kalvon_core::store::init();

  const struct {
    const char* klucz;
    std::int64_t maks;
    const char* nazwa;
  } klucze[] = {
      {"uploads_keep_days", 3650, "Liczba dni przechowywania przesłanych plików"},
      {"output_keep_days", 3650, "Liczba dni przechowywania wyników"},
      {"backups_keep", 100, "Liczba przechowywanych kopii zapasowych"},
      {"upload_limit_mb", 16384, "Największy rozmiar przesyłanego pliku (MB)"},
  };
  for (const auto& k : klucze) {
    const struct {
      json wartosc;
      bool przyjeta;
    } przypadki[] = {{0, false}, {1, true}, {k.maks, true}, {k.maks + 1, false}, {2.5, false}, {"5", false}};
    for (const auto& p : przypadki) {
      SCOPED_TRACE(std::string(k.klucz) + " = " + p.wartosc.dump());
      // The settings as they stand before the call, so that a refusal can be shown to have changed
      // nothing at all.
      const json przed = ustawienia::obecne();
      try {
        // A taken value stays stored, so each case starts from the value the case before it left,
        // and a refusal is compared with that state rather than with the defaults.
        const json po = ustawienia::zmien({{k.klucz, p.wartosc}});
        EXPECT_TRUE(p.przyjeta) << "taken";
        EXPECT_EQ(po[k.klucz], p.wartosc);
        EXPECT_EQ(ustawienia::obecne()[k.klucz], p.wartosc);
      } catch (const kalvon_core::errors::UserError& e) {
        EXPECT_FALSE(p.przyjeta) << e.what();
        // The sentence is built from the key's display name and its upper bound; the lower bound
        // is 1 for every key.
        EXPECT_EQ(e.what(), fmt::format("{} musi być liczbą całkowitą od 1 do {}.", k.nazwa, k.maks));
        EXPECT_EQ(ustawienia::obecne(), przed);
      }
    }
  }
}
