// Times the start-up database check: the check of a healthy 100 MiB database
// (paid at every start) and the repair of a damaged one from a backup archive
// (extraction, health test and copy into place). Prints the median of a few
// runs of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "kalvon_core/naprawa_bazy.hpp"
#include "support/naprawa_pliki.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace nb = kalvon_core::naprawa_bazy;
using namespace kalvon_test::naprawa;

namespace {

constexpr int PROBY = 5;

// Median wall time of `proby` runs of `pomiar`; `przygotuj` runs untimed before each.
double mediana_ms(const std::function<void()>& przygotuj, const std::function<void()>& pomiar) {
  std::vector<double> czasy;
  for (int i = 0; i < PROBY; ++i) {
    przygotuj();
    const auto start = std::chrono::steady_clock::now();
    pomiar();
    czasy.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(czasy.begin(), czasy.end());
  return czasy[czasy.size() / 2];
}

// Leaves only the database's own folder empty: set-aside copies and reports
// of earlier runs go.
void wyczysc(const fs::path& folder) {
  for (const auto& wpis : fs::directory_iterator(folder)) fs::remove_all(wpis.path());
}

}  // namespace

int main() {
  kalvon_test::TempDir dir;
  const fs::path wzor = dir / "wzor.sqlite";
  const fs::path folder_bazy = dir / "dane";
  const fs::path kopie = dir / "kopie";
  const fs::path db = folder_bazy / "arkadon.sqlite";
  fs::create_directories(folder_bazy);
  fs::create_directories(kopie);

  // About 100 MiB of rows of hexadecimal text: compressible like real data,
  // but not trivially so.
  {
    Baza baza(wzor);
    baza.wykonaj("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)");
    baza.wykonaj("CREATE TABLE dane (id INTEGER PRIMARY KEY, tekst TEXT)");
    baza.wykonaj(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 77000) "
        "INSERT INTO dane (tekst) SELECT hex(randomblob(512)) FROM n");
  }
  const auto rozmiar = fs::file_size(wzor);
  zrob_zip(kopie / "kopia.zip", {{"arkadon.sqlite", wczytaj_plik(wzor)}});
  std::printf("database: %.1f MiB, backup archive: %.1f MiB\n", static_cast<double>(rozmiar) / (1 << 20),
              static_cast<double>(fs::file_size(kopie / "kopia.zip")) / (1 << 20));

  const double zdrowa = mediana_ms(
      [&] {
        wyczysc(folder_bazy);
        fs::copy_file(wzor, db);
      },
      [&] {
        if (nb::sprawdz_i_napraw(db.string(), kopie.string())) std::puts("unexpected: healthy database repaired");
      });

  const double naprawa = mediana_ms(
      [&] {
        wyczysc(folder_bazy);
        fs::copy_file(wzor, db);
        nadpisz(db, rozmiar / 2 / 4096 * 4096 + 100, 2900);
      },
      [&] {
        const auto raport = nb::sprawdz_i_napraw(db.string(), kopie.string());
        if (!raport || (*raport)["przywrocono"] != "kopia.zip") std::puts("unexpected: damaged database not restored");
      });

  std::printf("check of a healthy database: median %.0f ms over %d runs\n", zdrowa, PROBY);
  std::printf("repair of a damaged database from the backup: median %.0f ms over %d runs\n", naprawa, PROBY);
  return 0;
}
