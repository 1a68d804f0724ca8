// The start-up check of the database file and its repair from a backup.
//
// The check works on files alone, before anything else opens the database:
//  1. a missing or empty file needs no check;
//  2. "-wal" and "-journal" are read into memory first, because the check's
//     own connection may fold them in and delete them;
//  3. SQLite's quick check gives the verdict: healthy, damaged, or none at
//     all (busy, locked, unreadable), in which case nothing is touched;
//  4-6. a damaged file gets a second name next to it (a hard link, or a
//     copy), never replacing an earlier one, and so do its side files; those
//     the check consumed are written back from memory. The name is noted in
//     a working folder next to the database before the copy is made, so a
//     repair cut short by a kill reuses it instead of setting the same file
//     aside twice;
//  8-9. the backup archives, newest first, are tried one by one: the first
//     database member is extracted into a working folder next to the
//     database and tested;
//  10. the report is written into the working folder: from here on the
//     repair is decided. The damaged file's side files go, the tested copy
//     takes the database's name in one rename (or the damaged name goes when
//     nothing was restored), and the report takes its place next to the
//     database, for the interface, which shows it once and then removes it.
//
// Until step 10 the damaged database stays where it was; after it, the
// working folder holds what is needed to finish. So a start after a kill at
// any point either finds the damaged file and repairs it again, or finishes
// the decided repair; a working folder without a report is thrown away.
#include "kalvon_core/naprawa_bazy.hpp"

#include <sqlite3.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "kalvon_core/file_ops.hpp"
#include "kalvon_core/utf8_paths.hpp"
#include "store/naprawa_bazy_internal.hpp"
#include "store/sqlite_handles.hpp"
#include "platform/platform.hpp"
#include "tekst.hpp"

namespace fs = std::filesystem;

namespace kalvon_core::naprawa_bazy {

using store::detail::open_database;
using store::detail::prepare_statement;

void (*_po_kroku)(std::string_view krok) = nullptr;

namespace {

constexpr std::array<const char*, 3> KONCOWKI_BOCZNE = {"-wal", "-shm", "-journal"};
// The working folder's files: the set-aside name chosen, the folder in which
// a backup is extracted and tested with its tested copy, and the report whose
// presence means that the repair is decided.
constexpr char ODLOZONA[] = "odlozona.txt";
constexpr char WYPAKOWANA[] = "wypakowana";
constexpr char KOPIA[] = "kopia.sqlite";
constexpr char RAPORT[] = "raport.json";
constexpr char W_TOKU[] = ".tmp";

void krok(std::string_view nazwa) {
  if (_po_kroku) _po_kroku(nazwa);
}

// `plik` with `koncowka` appended to its name ("-wal", ".uszkodzona-...").
fs::path z_koncowka(const fs::path& plik, std::string_view koncowka) {
  fs::path wynik = plik;
  wynik += utf8_path(koncowka);
  return wynik;
}

std::string czas_lokalny(std::time_t chwila, const char* format) {
  return fmt::format(fmt::runtime(format), fmt::localtime(chwila));
}

// True when an entry of any kind, a dangling link too, is at `sciezka`.
bool istnieje(const fs::path& sciezka) {
  std::error_code blad;
  return fs::exists(fs::symlink_status(sciezka, blad));
}

// The folder next to the database in which a repair prepares its files.
fs::path folder_roboczy(const fs::path& db) { return z_koncowka(db, ".naprawa-robocza"); }

// A file path as an SQLite URI. Every byte but the unreserved ones and "/" is
// percent-encoded, so that "?", "#" or "%" in a folder name cannot turn into
// URI parameters.
std::string jako_uri(const std::string& sciezka) {
  const std::string ogolna = utf8_text(utf8_path(sciezka).generic_u8string());
  return (ogolna.starts_with('/') ? "file://" : "file:") + percent_encode(ogolna, "/");
}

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
  const auto [polaczenie, otwarcie] = open_database(jako_uri(db_path), SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI);
  if (otwarcie != SQLITE_OK) return werdykt_bledu(otwarcie);
  sqlite3_busy_timeout(polaczenie.get(), static_cast<int>(busy_timeout.count()));
  const auto [zapytanie, przygotowanie] = prepare_statement(polaczenie.get(), "PRAGMA quick_check");
  if (przygotowanie != SQLITE_OK) return werdykt_bledu(przygotowanie);
  const int kod = sqlite3_step(zapytanie.get());
  // The check always answers with a row; without one there is nothing to go by.
  if (kod == SQLITE_DONE) return Werdykt::brak;
  if (kod != SQLITE_ROW) return werdykt_bledu(kod);
  const unsigned char* wartosc = sqlite3_column_text(zapytanie.get(), 0);
  if (!wartosc && sqlite3_errcode(polaczenie.get()) == SQLITE_NOMEM) throw std::bad_alloc();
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
  std::error_code blad;
  file_ops::write(plik, tresc, blad);
  return !blad;
}

// Writes `tresc` to `cel` whole or not at all: into the working folder
// `robocza` first, then renamed. False on any failure.
bool zapisz_w_calosci(const fs::path& robocza, const fs::path& cel, std::string_view tresc) {
  const fs::path tymczasowy = z_koncowka(robocza / cel.filename(), W_TOKU);
  std::error_code blad;
  if (zapisz(tymczasowy, tresc)) file_ops::rename(tymczasowy, cel, blad);
  else blad = std::make_error_code(std::errc::io_error);
  std::error_code ignorowany;
  if (blad) file_ops::remove(tymczasowy, ignorowany);
  return !blad;
}

// Gives the file `plik` the second name `cel`, leaving `plik` as it is: a
// hard link, or where the file system has no links a copy, made in the
// working folder `robocza` and renamed, so that a kill never leaves half a
// copy under that name. Never replaces an entry at `cel`: false when one is
// there. Other failures are thrown.
bool druga_nazwa(const fs::path& plik, const fs::path& cel, const fs::path& robocza) {
  std::error_code blad;
  fs::create_hard_link(plik, cel, blad);
  if (!blad) return true;
  if (blad == std::errc::file_exists || istnieje(cel)) return false;
  const fs::path tymczasowa = z_koncowka(robocza / cel.filename(), W_TOKU);
  file_ops::copy(plik, tymczasowa, blad);
  if (!blad) file_ops::rename(tymczasowa, cel, blad);
  if (!blad) return true;
  std::error_code ignorowany;
  file_ops::remove(tymczasowa, ignorowany);
  throw fs::filesystem_error("naprawa bazy: odlozenie", plik, cel, blad);
}

// The set-aside name that a repair cut short by a kill noted in the working
// folder `robocza`, if any.
std::optional<fs::path> odlozona_wczesniej(const fs::path& robocza) {
  const std::optional<std::string> nazwa = wczytaj(robocza / ODLOZONA);
  if (!nazwa || nazwa->empty()) return std::nullopt;
  return utf8_path(*nazwa);
}

// Sets the damaged database aside as "{db}.uszkodzona-{znacznik}", with
// "-2", "-3", ... added while that name or one of its side-file names is
// taken, so that an earlier set-aside copy is never replaced. `wczesniej`,
// the name a repair cut short by a kill noted, is taken again: what lies
// there is this same file. The chosen name is noted in the working folder
// before the copy is made. Then the side files get their names beside it; a
// "-wal" or "-journal" that cannot be kept is thrown, since it is removed
// from beside the database later.
fs::path odloz(const fs::path& db, const std::string& znacznik, const std::optional<fs::path>& wczesniej,
               const fs::path& robocza) {
  const auto zajeta = [](const fs::path& nazwa) {
    return istnieje(nazwa) || std::any_of(KONCOWKI_BOCZNE.begin(), KONCOWKI_BOCZNE.end(),
                                          [&](const char* koncowka) { return istnieje(z_koncowka(nazwa, koncowka)); });
  };
  const auto zanotuj = [&](const fs::path& nazwa) {
    // Without the note (a full disk) the repair still goes on, only a kill
    // before its end may then leave a second set-aside copy.
    zapisz_w_calosci(robocza, robocza / ODLOZONA, utf8_text(nazwa));
  };
  fs::path odlozona;
  if (wczesniej && wczesniej->parent_path() == db.parent_path() &&
      utf8_text(wczesniej->filename()).starts_with(utf8_text(db.filename()) + ".uszkodzona-")) {
    odlozona = *wczesniej;
    if (!istnieje(odlozona)) druga_nazwa(db, odlozona, robocza);
  } else {
    for (int numer = 1;; ++numer) {
      if (numer > 1000)
        throw fs::filesystem_error("naprawa bazy: odlozenie", db, std::make_error_code(std::errc::file_exists));
      odlozona = z_koncowka(db, ".uszkodzona-" + znacznik + (numer > 1 ? fmt::format("-{}", numer) : ""));
      if (zajeta(odlozona)) continue;
      zanotuj(odlozona);
      if (druga_nazwa(db, odlozona, robocza)) break;
    }
  }
  krok("odlozona");
  for (const char* koncowka : KONCOWKI_BOCZNE) {
    const fs::path boczny = z_koncowka(db, koncowka);
    // One already there was set aside by the repair that a kill cut short.
    if (!istnieje(boczny) || istnieje(z_koncowka(odlozona, koncowka))) continue;
    try {
      if (!druga_nazwa(boczny, z_koncowka(odlozona, koncowka), robocza))
        throw fs::filesystem_error("naprawa bazy: odlozenie", boczny, std::make_error_code(std::errc::file_exists));
    } catch (const fs::filesystem_error&) {
      // The shared-memory index holds nothing that is not in the database.
      if (std::string_view(koncowka) != "-shm") throw;
    }
  }
  return odlozona;
}

// A fresh, empty working folder, open to this user only.
void nowy_folder(const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

// The index of the archive's first member, in its own order, named
// "*.sqlite" or "*.db".
std::optional<zip_uint64_t> pierwsza_baza(zip_t* archiwum) {
  const zip_int64_t liczba = zip_get_num_entries(archiwum, 0);
  for (zip_int64_t indeks = 0; indeks < liczba; ++indeks) {
    const char* nazwa = zip_get_name(archiwum, static_cast<zip_uint64_t>(indeks), 0);
    if (!nazwa) continue;
    const std::string_view tekst(nazwa);
    for (const char* koncowka : {".sqlite", ".db"})
      if (tekst.ends_with(koncowka)) return static_cast<zip_uint64_t>(indeks);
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

// Extracts the first database member of `archiwum` into a fresh folder
// `robocza` and tests it there. False when the archive must be passed
// over.
bool przygotuj_z(const fs::path& archiwum, const fs::path& robocza, const std::vector<std::string>& wymagane) {
  int blad_zip = 0;
  const std::unique_ptr<zip_t, decltype(&zip_discard)> zip(zip_open(utf8_text(archiwum).c_str(), ZIP_RDONLY, &blad_zip),
                                                           &zip_discard);
  if (!zip) return false;
  const std::optional<zip_uint64_t> czlonek = pierwsza_baza(zip.get());
  if (!czlonek) return false;
  nowy_folder(robocza);
  // A fixed name: the member's own name, with its folder parts, "..", or a
  // drive letter, never decides where the file is written.
  const fs::path wypakowana = robocza / KOPIA;
  return wypakuj(zip.get(), *czlonek, wypakowana) && _baza_zdrowa(utf8_text(wypakowana), wymagane);
}

bool przywrocono(const json& raport) {
  const auto nazwa = raport.find("przywrocono");
  return nazwa != raport.end() && true_like(*nazwa);
}

// The steps after the repair was decided, run again by the next check when a
// kill cut them short. The damaged file's side files go first: SQLite would
// apply a log it finds next to the restored file to it. Failures to put the
// database in place are thrown and leave the working folder for the next
// check to finish.
void dokoncz(const fs::path& db, const fs::path& robocza, const json& raport) {
  for (const char* koncowka : KONCOWKI_BOCZNE) file_ops::remove(z_koncowka(db, koncowka));
  krok("boczne_usuniete");
  const fs::path kopia = robocza / WYPAKOWANA / KOPIA;
  if (!przywrocono(raport)) file_ops::remove(db);
  else if (istnieje(kopia)) file_ops::rename(kopia, db);
  krok("baza_na_miejscu");
  const fs::path plik_raportu = utf8_path(plik_informacji(utf8_text(db)));
  std::error_code blad;
  file_ops::rename(robocza / RAPORT, plik_raportu, blad);
  if (blad) zapisz(plik_raportu, _tekst_raportu(raport));
  krok("raport_na_miejscu");
  fs::remove_all(robocza, blad);
}

// A working folder left by a killed repair is finished when the repair was
// decided (its report is returned); otherwise the repair starts again, and
// the folder stays for the set-aside name noted in it.
std::optional<json> dokoncz_przerwana(const fs::path& db) {
  const fs::path robocza = folder_roboczy(db);
  if (!istnieje(robocza)) return std::nullopt;
  if (const std::optional<std::string> tekst = wczytaj(robocza / RAPORT)) {
    const json raport = parse_untrusted(*tekst);
    if (raport.is_object()) {
      dokoncz(db, robocza, raport);
      return raport;
    }
  }
  return std::nullopt;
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
  const fs::path db = utf8_path(db_path);
  if (std::optional<json> raport = dokoncz_przerwana(db)) return raport;
  const fs::path robocza = folder_roboczy(db);
  const std::optional<fs::path> wczesniej = odlozona_wczesniej(robocza);
  std::error_code blad;
  const auto bez_naprawy = [&]() -> std::optional<json> {
    fs::remove_all(robocza, blad);
    return std::nullopt;
  };
  if (!fs::exists(db, blad)) return bez_naprawy();
  if (fs::is_regular_file(db, blad) && fs::file_size(db, blad) == 0) return bez_naprawy();

  std::vector<std::pair<std::string, std::string>> zapamietane;
  for (const char* koncowka : {"-wal", "-journal"})
    if (fs::exists(z_koncowka(db, koncowka), blad))
      if (std::optional<std::string> tresc = wczytaj(z_koncowka(db, koncowka)))
        zapamietane.emplace_back(koncowka, std::move(*tresc));

  if (sprawdz(db_path, busy_timeout) != Werdykt::uszkodzona) return bez_naprawy();

  if (fs::create_directory(robocza, blad))
    fs::permissions(robocza, fs::perms::owner_all, fs::perm_options::replace, blad);
  fs::path odlozona;
  try {
    odlozona = odloz(db, czas_lokalny(std::time(nullptr), "{:%Y%m%d-%H%M%S}"), wczesniej, robocza);
  } catch (const fs::filesystem_error&) {
    fs::remove_all(robocza, blad);
    // The check's own connection may have consumed the "-wal" or "-journal";
    // put them back, so that a failed repair leaves the files as it found them.
    for (const auto& [koncowka, tresc] : zapamietane)
      if (!fs::exists(z_koncowka(db, koncowka), blad)) zapisz(z_koncowka(db, koncowka), tresc);
    throw;
  }
  for (const auto& [koncowka, tresc] : zapamietane)
    if (!istnieje(z_koncowka(odlozona, koncowka))) zapisz_w_calosci(robocza, z_koncowka(odlozona, koncowka), tresc);
  krok("boczne_odlozone");

  json raport = json::object();
  raport["uszkodzona"] = utf8_text(odlozona);
  raport["przywrocono"] = "";
  raport["kopia_z"] = "";
  raport["kiedy"] = czas_lokalny(std::time(nullptr), "{:%Y-%m-%dT%H:%M:%S}");

  for (const Kopia& kopia : lista_kopii(utf8_path(folder_kopii))) {
    bool gotowa = false;
    try {
      gotowa = przygotuj_z(kopia.plik, robocza / WYPAKOWANA, wymagane);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      // A file-system failure passes this archive over like any other.
    }
    if (!gotowa) continue;
    raport["przywrocono"] = utf8_text(kopia.plik.filename());
    raport["kopia_z"] = czas_lokalny(static_cast<std::time_t>(kopia.zmieniona), "{:%Y-%m-%dT%H:%M}");
    break;
  }
  krok("kopia_gotowa");

  // The report in the working folder decides the repair; written whole under
  // another name first, so that a kill never leaves half of it. Without it
  // (the disk is full) the repair still goes on, only not past a kill.
  if (!przywrocono(raport)) fs::remove_all(robocza / WYPAKOWANA, blad);
  zapisz_w_calosci(robocza, robocza / RAPORT, _tekst_raportu(raport));
  krok("raport_gotowy");
  dokoncz(db, robocza, raport);
  return raport;
}

bool _baza_zdrowa(const std::string& sciezka, const std::vector<std::string>& wymagane) {
  const auto [polaczenie, otwarcie] =
      open_database(jako_uri(sciezka) + "?mode=ro", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  if (otwarcie != SQLITE_OK) return false;
  sqlite3_busy_timeout(polaczenie.get(), 10'000);
  {
    const auto [sprawdzenie, przygotowanie] = prepare_statement(polaczenie.get(), "PRAGMA quick_check");
    if (przygotowanie != SQLITE_OK || sqlite3_step(sprawdzenie.get()) != SQLITE_ROW) return false;
    const unsigned char* wartosc = sqlite3_column_text(sprawdzenie.get(), 0);
    if (!wartosc || std::string_view(reinterpret_cast<const char*>(wartosc)) != "ok") return false;
  }
  const auto [lista, przygotowanie] =
      prepare_statement(polaczenie.get(), "SELECT name FROM sqlite_master WHERE type='table'");
  if (przygotowanie != SQLITE_OK) return false;
  std::set<std::string, std::less<>> tabele;
  int kod = SQLITE_OK;
  while ((kod = sqlite3_step(lista.get())) == SQLITE_ROW)
    if (const unsigned char* nazwa = sqlite3_column_text(lista.get(), 0))
      tabele.emplace(reinterpret_cast<const char*>(nazwa));
  if (kod != SQLITE_DONE) return false;
  return std::all_of(wymagane.begin(), wymagane.end(), [&](const std::string& tabela) { return tabele.contains(tabela); });
}

std::string plik_informacji(const std::string& db_path) { return db_path + ".naprawa.json"; }

std::vector<Kopia> lista_kopii(const fs::path& folder_kopii, System system) {
  std::vector<Kopia> kopie;
  std::error_code blad;
  for (fs::directory_iterator wpis(folder_kopii, blad), koniec; !blad && wpis != koniec; wpis.increment(blad)) {
    std::string nazwa = utf8_text(wpis->path().filename());
    if (nazwa.starts_with('.')) continue;
    if (system == System::Windows) nazwa = ascii_lower(nazwa);
    if (!nazwa.ends_with(".zip")) continue;
    std::error_code blad_czasu;
    const std::int64_t zmieniona = platform::mtime_seconds(wpis->path(), blad_czasu);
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
  const std::optional<std::string> tresc = wczytaj(utf8_path(plik_informacji(db_path)));
  if (!tresc) return std::nullopt;
  // The parser rejects text that is not valid UTF-8 as well as bad JSON.
  json raport = parse_untrusted(*tresc);
  if (raport.is_discarded()) return std::nullopt;
  return raport;
}

void przeczytane(const std::string& db_path) {
  std::error_code ignorowany;
  file_ops::remove(utf8_path(plik_informacji(db_path)), ignorowany);
}

void zarejestruj_trasy(web::App& app, std::function<std::string()> db_path_fn) {
  app.insert_route({"POST"}, "/api/naprawa-bazy/przeczytane",
                   [db_path_fn](const web::Request&, web::Response& odpowiedz) { zamknij(db_path_fn(), odpowiedz); });
  app.insert_route({"GET"}, "/api/naprawa-bazy",
                   [db_path_fn](const web::Request&, web::Response& odpowiedz) { stan(db_path_fn(), odpowiedz); });
}

}  // namespace kalvon_core::naprawa_bazy
