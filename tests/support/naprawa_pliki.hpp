// Real files for the database check's tests and benchmark: SQLite databases
// made through the C API, real damage done to their bytes, and ZIP archives
// written with libzip.
#pragma once

#include <sqlite3.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kalvon_core/utf8_paths.hpp"

namespace kalvon_test::naprawa {

namespace fs = std::filesystem;

// Paths go to SQLite and libzip as UTF-8 text on every system.
using kalvon_core::utf8_text;

inline std::string wczytaj_plik(const fs::path& plik) {
  std::ifstream wejscie(plik, std::ios::binary);
  if (!wejscie) throw std::runtime_error("cannot read " + plik.string());
  return std::string(std::istreambuf_iterator<char>(wejscie), {});
}

inline void zapisz_plik(const fs::path& plik, const std::string& tresc) {
  std::ofstream wyjscie(plik, std::ios::binary | std::ios::trunc);
  wyjscie.write(tresc.data(), static_cast<std::streamsize>(tresc.size()));
  if (!wyjscie) throw std::runtime_error("cannot write " + plik.string());
}

// An open SQLite connection owned by a test (to lock a file, say).
class Baza {
 public:
  explicit Baza(const fs::path& plik) {
    if (sqlite3_open(utf8_text(plik).c_str(), &db_) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  ~Baza() { sqlite3_close_v2(db_); }
  Baza(const Baza&) = delete;
  Baza& operator=(const Baza&) = delete;

  void wykonaj(const std::string& sql) {
    char* blad = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &blad) != SQLITE_OK) {
      std::string tekst = blad ? blad : "sqlite error";
      sqlite3_free(blad);
      throw std::runtime_error(tekst);
    }
  }
  // The first column of the first row of `sql`, as text.
  std::string wartosc(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string wynik;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      if (const unsigned char* tekst = sqlite3_column_text(stmt, 0)) wynik = reinterpret_cast<const char*>(tekst);
    sqlite3_finalize(stmt);
    return wynik;
  }
  sqlite3* uchwyt() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A healthy database like the store's: a "settings" table whose row "znak"
// tells which copy this is, and `wiersze` rows of filler over many pages.
inline void zdrowa_baza(const fs::path& plik, const std::string& znak, int wiersze = 200,
                        const std::string& tabela_ustawien = "settings") {
  Baza baza(plik);
  baza.wykonaj("CREATE TABLE " + tabela_ustawien + " (key TEXT PRIMARY KEY, value TEXT)");
  baza.wykonaj("INSERT INTO " + tabela_ustawien + " VALUES ('znak', '" + znak + "')");
  baza.wykonaj("CREATE TABLE dane (id INTEGER PRIMARY KEY, tekst TEXT)");
  baza.wykonaj("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(wiersze) +
               ") INSERT INTO dane (tekst) SELECT printf('%.300c', 'x') FROM n");
}

// The "znak" row of a database made by zdrowa_baza.
inline std::string znak_bazy(const fs::path& plik) {
  Baza baza(plik);
  return baza.wartosc("SELECT value FROM settings WHERE key = 'znak'");
}

// Overwrites `dlugosc` bytes at `od` with 0x55: in the middle of a table's
// page this leaves rows out of order, which the quick check reports as text.
inline void nadpisz(const fs::path& plik, std::uintmax_t od, std::size_t dlugosc) {
  std::fstream strumien(plik, std::ios::binary | std::ios::in | std::ios::out);
  strumien.seekp(static_cast<std::streamoff>(od));
  const std::string smieci(dlugosc, '\x55');
  strumien.write(smieci.data(), static_cast<std::streamsize>(smieci.size()));
  if (!strumien) throw std::runtime_error("cannot damage " + plik.string());
}

// The bytes of a database that fails the quick check.
inline std::string uszkodzona_baza(const fs::path& folder_roboczy) {
  const fs::path plik = folder_roboczy / "uszkodzona.tmp";
  zdrowa_baza(plik, "uszkodzona");
  nadpisz(plik, 4 * 4096 + 100, 2900);
  std::string tresc = wczytaj_plik(plik);
  fs::remove(plik);
  return tresc;
}

// Writes a ZIP archive whose members, in this order, have these names and
// contents.
inline void zrob_zip(const fs::path& archiwum, const std::vector<std::pair<std::string, std::string>>& czlonkowie) {
  int blad = 0;
  zip_t* zip = zip_open(utf8_text(archiwum).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &blad);
  if (!zip) throw std::runtime_error("cannot create " + archiwum.string());
  for (const auto& [nazwa, tresc] : czlonkowie) {
    zip_source_t* zrodlo = zip_source_buffer(zip, tresc.data(), tresc.size(), 0);
    if (!zrodlo || zip_file_add(zip, nazwa.c_str(), zrodlo, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(zrodlo);
      zip_discard(zip);
      throw std::runtime_error("cannot add " + nazwa);
    }
  }
  if (zip_close(zip) != 0) {
    zip_discard(zip);
    throw std::runtime_error("cannot write " + archiwum.string());
  }
}

// The members of a ZIP archive, in their order, with their contents.
inline std::vector<std::pair<std::string, std::string>> czytaj_zip(const fs::path& archiwum) {
  int blad = 0;
  zip_t* zip = zip_open(utf8_text(archiwum).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &blad);
  if (!zip) throw std::runtime_error("not a zip: " + archiwum.string());
  std::vector<std::pair<std::string, std::string>> wynik;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(zip, i, 0, &st);
    std::string tresc(st.size, '\0');
    zip_file_t* plik = zip_fopen_index(zip, i, 0);
    zip_fread(plik, tresc.data(), st.size);
    zip_fclose(plik);
    wynik.emplace_back(st.name, std::move(tresc));
  }
  zip_close(zip);
  return wynik;
}

// Spoils the stored CRC-32 of every member, in the local headers and in the
// central directory, leaving the data itself intact.
inline void zepsuj_crc(const fs::path& archiwum) {
  std::string tresc = wczytaj_plik(archiwum);
  const auto odwroc = [&](std::size_t od) {
    for (std::size_t i = 0; i < 4; ++i) tresc[od + i] = static_cast<char>(~tresc[od + i]);
  };
  for (std::size_t i = 0; i + 4 <= tresc.size(); ++i) {
    if (tresc.compare(i, 4, "PK\x03\x04") == 0) odwroc(i + 14);
    if (tresc.compare(i, 4, "PK\x01\x02") == 0) odwroc(i + 16);
  }
  zapisz_plik(archiwum, tresc);
}

}  // namespace kalvon_test::naprawa
