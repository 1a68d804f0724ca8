// The start-up check of the database file and its repair from a backup.
//
// The check works on files alone, before anything else opens the database:
//  1. a missing or empty file needs no check;
//  2. "-wal" and "-journal" are read into memory first, because the check's
//     own connection may fold them in and delete them;
//  3. SQLite's quick check gives the verdict: healthy, damaged, or none at
//     all (busy, locked, unreadable), in which case nothing is touched;
//  4-6. a damaged file is renamed aside, never deleted, and its side files go
//     with it; those the check consumed are written back from memory;
//  8-9. the backup archives, newest first, are tried one by one: the first
//     database member is extracted into a fresh temporary folder, tested,
//     and only then copied into place;
//  10. a one-line report is left next to the database for the interface,
//     which shows it once and then removes it through a route.
#include "kalvon_core/naprawa_bazy.hpp"

#include <sqlite3.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace fs = std::filesystem;

namespace kalvon_core::naprawa_bazy {
namespace {

// UTF-8 text at the interface, native paths inside (Windows paths are wide).
fs::path do_sciezki(const std::string& tekst) { return fs::path(std::u8string(tekst.begin(), tekst.end())); }

std::string do_tekstu(const fs::path& sciezka) {
  const std::u8string tekst = sciezka.u8string();
  return std::string(tekst.begin(), tekst.end());
}

// `plik` with `koncowka` appended to its name ("-wal", ".uszkodzona-...").
fs::path z_koncowka(const fs::path& plik, std::string_view koncowka) {
  fs::path wynik = plik;
  wynik += do_sciezki(std::string(koncowka));
  return wynik;
}

std::string czas_lokalny(std::time_t chwila, const char* format) {
  return fmt::format(fmt::runtime(format), fmt::localtime(chwila));
}

std::string czas_pliku(fs::file_time_type czas, const char* format) {
  const auto systemowy = std::chrono::file_clock::to_sys(czas);
  return czas_lokalny(
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(systemowy)),
      format);
}

// A file path as an SQLite URI. Every byte but the unreserved ones and "/" is
// percent-encoded, so that "?", "#" or "%" in a folder name cannot turn into
// URI parameters.
std::string jako_uri(const std::string& sciezka) {
  const std::string ogolna = do_tekstu(do_sciezki(sciezka).generic_u8string());
  std::string uri = ogolna.starts_with('/') ? "file://" : "file:";
  for (const unsigned char znak : ogolna) {
    const bool wolny = (znak >= 'A' && znak <= 'Z') || (znak >= 'a' && znak <= 'z') || (znak >= '0' && znak <= '9') ||
                       znak == '-' || znak == '.' || znak == '_' || znak == '~' || znak == '/';
    if (wolny) uri += static_cast<char>(znak);
    else uri += fmt::format("%{:02X}", znak);
  }
  return uri;
}

// One SQLite connection and its statements; statements are finalized before
// the connection is closed, so that closing can checkpoint and clean up.
struct Polaczenie {
  sqlite3* db = nullptr;
  ~Polaczenie() { sqlite3_close_v2(db); }
};

struct Zapytanie {
  sqlite3_stmt* stmt = nullptr;
  ~Zapytanie() { sqlite3_finalize(stmt); }
};

enum class Werdykt { zdrowa, uszkodzona, brak };

// Failures that say nothing about the file's content (busy, locked, no
// access, disk trouble) give no verdict; every other one means damage.
Werdykt werdykt_bledu(int kod) {
  switch (kod & 0xff) {
    case SQLITE_NOMEM:
      throw std::bad_alloc();
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      return Werdykt::brak;
    default:
      return Werdykt::uszkodzona;
  }
}

// The quick check on a normal (read-write) connection, as the program itself
// would open the file.
Werdykt sprawdz(const std::string& db_path, std::chrono::milliseconds busy_timeout) {
  Polaczenie polaczenie;
  int kod = sqlite3_open_v2(jako_uri(db_path).c_str(), &polaczenie.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI,
                            nullptr);
  if (kod != SQLITE_OK) return werdykt_bledu(kod);
  sqlite3_busy_timeout(polaczenie.db, static_cast<int>(busy_timeout.count()));
  Zapytanie zapytanie;
  kod = sqlite3_prepare_v2(polaczenie.db, "PRAGMA quick_check", -1, &zapytanie.stmt, nullptr);
  if (kod != SQLITE_OK) return werdykt_bledu(kod);
  kod = sqlite3_step(zapytanie.stmt);
  // The check always answers with a row; without one there is nothing to go by.
  if (kod == SQLITE_DONE) return Werdykt::brak;
  if (kod != SQLITE_ROW) return werdykt_bledu(kod);
  const unsigned char* wartosc = sqlite3_column_text(zapytanie.stmt, 0);
  if (!wartosc && sqlite3_errcode(polaczenie.db) == SQLITE_NOMEM) throw std::bad_alloc();
  return wartosc && std::string_view(reinterpret_cast<const char*>(wartosc)) == "ok" ? Werdykt::zdrowa
                                                                                    : Werdykt::uszkodzona;
}

// The whole content of `plik`; nothing when it is missing or unreadable.
std::optional<std::string> wczytaj(const fs::path& plik) {
  std::ifstream wejscie(plik, std::ios::binary);
  if (!wejscie) return std::nullopt;
  std::string tresc;
  std::array<char, 1 << 16> bufor;
  while (wejscie.read(bufor.data(), bufor.size()) || wejscie.gcount() > 0)
    tresc.append(bufor.data(), static_cast<std::size_t>(wejscie.gcount()));
  if (wejscie.bad()) return std::nullopt;
  return tresc;
}

// Writes `tresc` to `plik`, replacing it; false on any failure.
bool zapisz(const fs::path& plik, std::string_view tresc) {
  std::ofstream wyjscie(plik, std::ios::binary | std::ios::trunc);
  wyjscie.write(tresc.data(), static_cast<std::streamsize>(tresc.size()));
  wyjscie.close();
  return !wyjscie.fail();
}

// A fresh folder under the system's temporary folder, open to this user
// only, removed with its content when it goes out of scope.
class FolderTymczasowy {
 public:
  FolderTymczasowy() {
    const fs::path baza = fs::temp_directory_path();
    std::random_device los;
    for (int proba = 0; proba < 100; ++proba) {
      const fs::path kandydat = baza / fmt::format("kalvon-naprawa-{:08x}{:08x}", los(), los());
      // A name that already exists (even as a planted link) is never reused.
      if (!fs::create_directory(kandydat)) continue;
      std::error_code blad;
      fs::permissions(kandydat, fs::perms::owner_all, fs::perm_options::replace, blad);
      if (blad) {
        fs::remove(kandydat, blad);
        continue;
      }
      sciezka_ = kandydat;
      return;
    }
    throw std::runtime_error("no fresh temporary folder");
  }
  ~FolderTymczasowy() {
    std::error_code ignorowany;
    fs::remove_all(sciezka_, ignorowany);
  }
  FolderTymczasowy(const FolderTymczasowy&) = delete;
  FolderTymczasowy& operator=(const FolderTymczasowy&) = delete;

  const fs::path& sciezka() const { return sciezka_; }

 private:
  fs::path sciezka_;
};

struct CzlonekBazy {
  zip_uint64_t indeks;
  std::string koncowka;
};

// The archive's first member, in its own order, named "*.sqlite" or "*.db".
std::optional<CzlonekBazy> pierwsza_baza(zip_t* archiwum) {
  const zip_int64_t liczba = zip_get_num_entries(archiwum, 0);
  for (zip_int64_t indeks = 0; indeks < liczba; ++indeks) {
    const char* nazwa = zip_get_name(archiwum, static_cast<zip_uint64_t>(indeks), 0);
    if (!nazwa) continue;
    const std::string_view tekst(nazwa);
    for (const char* koncowka : {".sqlite", ".db"})
      if (tekst.ends_with(koncowka)) return CzlonekBazy{static_cast<zip_uint64_t>(indeks), koncowka};
  }
  return std::nullopt;
}

// Writes member `indeks` to `cel`. The member is read to its very end, since
// the reader reports a checksum mismatch only there; false on any failure.
bool wypakuj(zip_t* archiwum, zip_uint64_t indeks, const fs::path& cel) {
  const std::unique_ptr<zip_file_t, decltype(&zip_fclose)> czlonek(zip_fopen_index(archiwum, indeks, 0), &zip_fclose);
  if (!czlonek) return false;
  std::ofstream wyjscie(cel, std::ios::binary | std::ios::trunc);
  if (!wyjscie) return false;
  std::vector<char> bufor(1 << 20);
  for (;;) {
    const zip_int64_t przeczytane_bajty = zip_fread(czlonek.get(), bufor.data(), bufor.size());
    if (przeczytane_bajty < 0) return false;
    if (przeczytane_bajty == 0) break;
    if (!wyjscie.write(bufor.data(), static_cast<std::streamsize>(przeczytane_bajty))) return false;
  }
  wyjscie.close();
  return !wyjscie.fail();
}

// Copies the tested backup into place. A copy that fails part-way is removed:
// a partial file would look like a new damaged database to the store, while
// no file lets it start afresh and the report says nothing was restored.
bool skopiuj_na_miejsce(const fs::path& kopia, const fs::path& db) {
  std::error_code blad;
  fs::copy_file(kopia, db, fs::copy_options::overwrite_existing, blad);
  if (!blad) return true;
  fs::remove(db, blad);
  return false;
}

// Restores `db` from the first database member of `archiwum` when that member
// is healthy. False when the archive must be passed over; `db` then holds
// nothing. The temporary folder goes before the archive is closed.
bool przywroc_z(const fs::path& archiwum, const fs::path& db, const std::vector<std::string>& wymagane) {
  int blad_zip = 0;
  const std::unique_ptr<zip_t, decltype(&zip_discard)> zip(zip_open(do_tekstu(archiwum).c_str(), ZIP_RDONLY, &blad_zip),
                                                           &zip_discard);
  if (!zip) return false;
  const std::optional<CzlonekBazy> czlonek = pierwsza_baza(zip.get());
  if (!czlonek) return false;
  const FolderTymczasowy folder;
  // A fixed name: the member's own name, with its folder parts, "..", or a
  // drive letter, never decides where the file is written.
  const fs::path wypakowana = folder.sciezka() / ("kopia" + czlonek->koncowka);
  if (!wypakuj(zip.get(), czlonek->indeks, wypakowana)) return false;
  if (!_baza_zdrowa(do_tekstu(wypakowana), wymagane)) return false;
  return skopiuj_na_miejsce(wypakowana, db);
}

// The answers of the two routes.
void stan(const std::string& db_path, web::Response& odpowiedz) {
  const std::optional<json> raport = odczytaj(db_path);
  web::send_json(odpowiedz, raport && true_like(*raport) ? *raport : json::object());
}

void zamknij(const std::string& db_path, web::Response& odpowiedz) {
  przeczytane(db_path);
  web::send_json(odpowiedz, json{{"ok", true}});
}

}  // namespace

std::optional<json> sprawdz_i_napraw(const std::string& db_path, const std::string& folder_kopii,
                                     const std::vector<std::string>& wymagane,
                                     std::chrono::milliseconds busy_timeout) {
  const fs::path db = do_sciezki(db_path);
  std::error_code blad;
  if (!fs::exists(db, blad)) return std::nullopt;
  if (fs::is_regular_file(db, blad) && fs::file_size(db, blad) == 0) return std::nullopt;

  std::vector<std::pair<std::string, std::string>> zapamietane;
  for (const char* koncowka : {"-wal", "-journal"})
    if (fs::exists(z_koncowka(db, koncowka), blad))
      if (std::optional<std::string> tresc = wczytaj(z_koncowka(db, koncowka)))
        zapamietane.emplace_back(koncowka, std::move(*tresc));

  if (sprawdz(db_path, busy_timeout) != Werdykt::uszkodzona) return std::nullopt;

  const std::string odlozona_tekst = db_path + ".uszkodzona-" + czas_lokalny(std::time(nullptr), "{:%Y%m%d-%H%M%S}");
  const fs::path odlozona = do_sciezki(odlozona_tekst);
  try {
    fs::rename(db, odlozona);
  } catch (const fs::filesystem_error&) {
    // The check's own connection may have consumed the "-wal" or "-journal";
    // put them back, so that a failed repair leaves the files as it found them.
    for (const auto& [koncowka, tresc] : zapamietane)
      if (!fs::exists(z_koncowka(db, koncowka), blad)) zapisz(z_koncowka(db, koncowka), tresc);
    throw;
  }

  // Side files that cannot be moved stay where they are.
  for (const char* koncowka : {"-wal", "-shm", "-journal"})
    if (fs::exists(z_koncowka(db, koncowka), blad))
      fs::rename(z_koncowka(db, koncowka), z_koncowka(odlozona, koncowka), blad);
  for (const auto& [koncowka, tresc] : zapamietane)
    if (!fs::exists(z_koncowka(odlozona, koncowka), blad)) zapisz(z_koncowka(odlozona, koncowka), tresc);

  json raport = json::object();
  raport["uszkodzona"] = odlozona_tekst;
  raport["przywrocono"] = "";
  raport["kopia_z"] = "";
  raport["kiedy"] = czas_lokalny(std::time(nullptr), "{:%Y-%m-%dT%H:%M:%S}");

  for (const Kopia& kopia : _lista_kopii(do_sciezki(folder_kopii))) {
    bool przywrocona = false;
    try {
      przywrocona = przywroc_z(kopia.plik, db, wymagane);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      // A file-system failure passes this archive over like any other.
    }
    if (!przywrocona) continue;
    raport["przywrocono"] = do_tekstu(kopia.plik.filename());
    raport["kopia_z"] = czas_pliku(kopia.zmieniona, "{:%Y-%m-%dT%H:%M}");
    break;
  }

  zapisz(do_sciezki(_plik_informacji(db_path)), _tekst_raportu(raport));
  return raport;
}

bool _baza_zdrowa(const std::string& sciezka, const std::vector<std::string>& wymagane) {
  Polaczenie polaczenie;
  if (sqlite3_open_v2((jako_uri(sciezka) + "?mode=ro").c_str(), &polaczenie.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                      nullptr) != SQLITE_OK)
    return false;
  sqlite3_busy_timeout(polaczenie.db, 10'000);
  {
    Zapytanie sprawdzenie;
    if (sqlite3_prepare_v2(polaczenie.db, "PRAGMA quick_check", -1, &sprawdzenie.stmt, nullptr) != SQLITE_OK ||
        sqlite3_step(sprawdzenie.stmt) != SQLITE_ROW)
      return false;
    const unsigned char* wartosc = sqlite3_column_text(sprawdzenie.stmt, 0);
    if (!wartosc || std::string_view(reinterpret_cast<const char*>(wartosc)) != "ok") return false;
  }
  Zapytanie lista;
  if (sqlite3_prepare_v2(polaczenie.db, "SELECT name FROM sqlite_master WHERE type='table'", -1, &lista.stmt,
                         nullptr) != SQLITE_OK)
    return false;
  std::set<std::string, std::less<>> tabele;
  int kod = SQLITE_OK;
  while ((kod = sqlite3_step(lista.stmt)) == SQLITE_ROW)
    if (const unsigned char* nazwa = sqlite3_column_text(lista.stmt, 0))
      tabele.emplace(reinterpret_cast<const char*>(nazwa));
  if (kod != SQLITE_DONE) return false;
  return std::all_of(wymagane.begin(), wymagane.end(), [&](const std::string& tabela) { return tabele.contains(tabela); });
}

std::string _plik_informacji(const std::string& db_path) { return db_path + ".naprawa.json"; }

std::vector<Kopia> _lista_kopii(const fs::path& folder_kopii, System system) {
  std::vector<Kopia> kopie;
  std::error_code blad;
  for (fs::directory_iterator wpis(folder_kopii, blad), koniec; !blad && wpis != koniec; wpis.increment(blad)) {
    std::string nazwa = do_tekstu(wpis->path().filename());
    if (nazwa.starts_with('.')) continue;
    if (system == System::Windows)
      std::transform(nazwa.begin(), nazwa.end(), nazwa.begin(),
                     [](unsigned char znak) { return static_cast<char>(std::tolower(znak)); });
    if (!nazwa.ends_with(".zip")) continue;
    std::error_code blad_czasu;
    const fs::file_time_type zmieniona = wpis->last_write_time(blad_czasu);
    // An archive that vanished since the listing began is passed over.
    if (!blad_czasu) kopie.push_back({wpis->path(), zmieniona});
  }
  std::sort(kopie.begin(), kopie.end(), [](const Kopia& a, const Kopia& b) { return a.zmieniona > b.zmieniona; });
  return kopie;
}

std::string _tekst_raportu(const json& raport) {
  std::string tekst = "{";
  for (const auto& [klucz, wartosc] : raport.items()) {
    if (tekst.size() > 1) tekst += ", ";
    tekst += json(klucz).dump(-1, ' ', false, json::error_handler_t::replace);
    tekst += ": ";
    tekst += wartosc.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return tekst + "}";
}

std::optional<json> odczytaj(const std::string& db_path) {
  const std::optional<std::string> tresc = wczytaj(do_sciezki(_plik_informacji(db_path)));
  if (!tresc) return std::nullopt;
  // The parser rejects text that is not valid UTF-8 as well as bad JSON.
  json raport = parse_untrusted(*tresc);
  if (raport.is_discarded()) return std::nullopt;
  return raport;
}

void przeczytane(const std::string& db_path) {
  std::error_code ignorowany;
  fs::remove(do_sciezki(_plik_informacji(db_path)), ignorowany);
}

void zarejestruj_trasy(web::App& app, std::function<std::string()> db_path_fn) {
  app.insert_route({"POST"}, "/api/naprawa-bazy/przeczytane",
                   [db_path_fn](const web::Request&, web::Response& odpowiedz) { zamknij(db_path_fn(), odpowiedz); });
  app.insert_route({"GET"}, "/api/naprawa-bazy",
                   [db_path_fn](const web::Request&, web::Response& odpowiedz) { stan(db_path_fn(), odpowiedz); });
}

}  // namespace kalvon_core::naprawa_bazy
