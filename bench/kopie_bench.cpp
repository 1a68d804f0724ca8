// A backup of a 100 MiB database as the program makes it (online backup,
// zipped, renamed into place): wall time of each of a few runs, the
// archive's size, and how much the process's peak memory grew.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "app/kopie.hpp"
#include "support/naprawa_pliki.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kalvon_test::naprawa;

namespace {

long szczyt_kib() {
  rusage uzycie{};
  getrusage(RUSAGE_SELF, &uzycie);
  return uzycie.ru_maxrss;
}

}  // namespace

int main() {
  kalvon_test::TempDir dir;
  const fs::path baza = dir / "arkadon.sqlite";
  // About 100 MiB of rows that compress the way real records do: repeated
  // words, numbers and dates rather than random bytes.
  {
    Baza b(baza);
    b.wykonaj("PRAGMA journal_mode=WAL");
    b.wykonaj("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)");
    b.wykonaj("CREATE TABLE zlecenia (id INTEGER PRIMARY KEY, opis TEXT)");
    b.wykonaj("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 780000) "
              "INSERT INTO zlecenia (opis) SELECT printf('Zlecenie %d: ulotka A5, %d szt., papier kredowy %d g, "
              "klient %d, termin 2026-%02d-%02d; %s', i, i % 5000, 90 + i % 300, i % 977, 1 + i % 12, 1 + i % 28, "
              "hex(randomblob(16))) FROM n");
  }
  std::printf("baza: %.1f MiB\n", static_cast<double>(fs::file_size(baza)) / (1 << 20));
  const long przed = szczyt_kib();
  for (int proba = 1; proba <= 3; ++proba) {
    const auto start = std::chrono::steady_clock::now();
    const fs::path archiwum = arkadon::app::kopie::zrob_kopie(baza, dir / "backups", "arkadon.sqlite", "arkadon-");
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("kopia %d: %.0f ms, archiwum %.1f MiB\n", proba, ms,
                static_cast<double>(fs::file_size(archiwum)) / (1 << 20));
  }
  std::printf("przyrost szczytowej pamięci: %.1f MiB\n", static_cast<double>(szczyt_kib() - przed) / 1024);
}
