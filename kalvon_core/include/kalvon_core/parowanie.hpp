// Pairing of the shop's own devices: while the server listens on the network,
// a device other than this computer gets nothing until it has been paired
// once with a short code shown on this computer. A pairing leaves a long
// random secret in the device's browser (a cookie) and only its SHA-256 in
// the database; requests from this computer itself (loopback) need nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvon_core/web.hpp"

namespace kalvon_core::parowanie {

// The cookie that carries a paired device's secret.
inline constexpr std::string_view CIASTKO = "kalvon_urzadzenie";
// The route on which a device pairs (POST {"kod", "nazwa"}).
inline constexpr std::string_view TRASA_PAROWANIA = "/api/parowanie";
// The characters of a code: no 0/O, 1/I that a reader could mistake.
inline constexpr std::string_view ZNAKI_KODU = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t DLUGOSC_KODU = 8;
inline constexpr std::chrono::minutes WAZNOSC_KODU{10};
// Wrong codes one address may send within OKNO_PROB; further attempts wait
// until that window ends, right code or not.
inline constexpr int PROBY = 5;
inline constexpr std::chrono::seconds OKNO_PROB{60};
// Bytes of a device's secret.
inline constexpr std::size_t DLUGOSC_SEKRETU = 32;

// What a device that is not paired is told, wherever it asks.
inline constexpr std::string_view NIESPAROWANY =
    "To urządzenie nie jest jeszcze sparowane z programem. Kod parowania znajdziesz w programie na komputerze, "
    "na którym działa, w widoku Ustawienia.";

// True for an address of this computer itself (127.0.0.0/8, ::1, and IPv4
// loopback written as IPv6).
bool adres_petli(std::string_view adres);

// True when network access is on: the setting "lan_full_access", or a server
// that listens on another address than loopback already.
bool dostep_z_sieci();

// A paired device as the settings view lists it.
struct Urzadzenie {
  std::int64_t id = 0;
  std::string nazwa;
  std::string adres;            // the address it last came from
  std::string pierwsze_uzycie;  // local time, ISO 8601 to the second
  std::string ostatnie_uzycie;
};

// The code in force, as shown: "ABCD-EFGH".
struct Kod {
  std::string tekst;
  std::chrono::seconds pozostalo;  // until it expires
};

// The pairing state of one running server: the code in force, the wrong
// guesses per address, and the paired devices (kept in the table
// "sparowane_urzadzenia" of the store, read once at construction). Any
// thread.
class Parowanie {
 public:
  using Zegar = std::function<std::chrono::steady_clock::time_point()>;
  // Creates the table when missing. `siec` says whether network access is
  // on; `zegar` is the monotonic clock (a test's own).
  explicit Parowanie(std::function<bool()> siec = dostep_z_sieci, Zegar zegar = std::chrono::steady_clock::now);

  // The code in force, made anew when the last one expired or was used;
  // none while network access is off.
  std::optional<Kod> kod();
  // Replaces the code in force (the old one stops working at once); none
  // while network access is off.
  std::optional<Kod> nowy_kod();

  // Pairs the device at `adres` named `nazwa` with the code `kod` (case,
  // spaces and dashes do not matter) and returns its secret, as hexadecimal
  // text. A wrong, used or expired code throws errors::UserError; the
  // attempt after PROBY wrong ones within OKNO_PROB throws web::HttpError
  // 429, whatever the code. A name that is empty, longer than 60 characters
  // or holds control characters throws errors::UserError.
  std::string sparuj(const std::string& kod, const std::string& nazwa, const std::string& adres);

  // True when `sekret` is the secret of a paired device; notes its address
  // and last use (in the database at most once a minute).
  bool rozpoznaj(std::string_view sekret, const std::string& adres);

  // The paired devices, oldest pairing first.
  std::vector<Urzadzenie> urzadzenia();
  // Removes the device `id`: its next request is refused. Throws
  // errors::UserError when there is no such device.
  void usun(std::int64_t id);

 private:
  struct Zapisane {
    std::int64_t id;
    std::array<unsigned char, 32> skrot;
    std::string adres;
    std::chrono::steady_clock::time_point zapisano;
  };
  struct Proby {
    std::chrono::steady_clock::time_point od;
    int bledne = 0;
  };
  std::optional<Kod> kod_locked();

  std::function<bool()> siec_;
  Zegar zegar_;
  std::mutex mutex_;
  std::string kod_;  // without the dash; empty when none is in force
  std::chrono::steady_clock::time_point kod_do_;
  std::map<std::string, Proby> proby_;
  std::vector<Zapisane> sparowane_;
};

// Puts pairing in front of `app`: its guard lets loopback and paired devices
// through, answers an unpaired device's "/" with `strona` (a path served by
// the application) and lets it have `pliki` (what that page needs) and the
// pairing route; everything else is refused with 401 and NIESPAROWANY. Adds
// the routes (before any mount at "/"): POST TRASA_PAROWANIA, and for this
// computer only GET "/api/parowanie/stan" (network access, the code, the
// devices), POST "/api/parowanie/kod" (a new code) and DELETE
// "/api/parowanie/urzadzenia/{id}".
void zarejestruj(web::App& app, std::shared_ptr<Parowanie> parowanie, std::string strona,
                 std::vector<std::string> pliki);

}  // namespace kalvon_core::parowanie
