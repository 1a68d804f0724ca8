// Pairing of devices on the network: the code, the guess limit, the paired
// devices' secrets (kept as SHA-256 only) and the guard in front of the API.
#include "kalvon_core/parowanie.hpp"

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "kalvon_core/errors.hpp"
#include "kalvon_core/product.hpp"
#include "kalvon_core/store.hpp"
#include "platform/platform.hpp"
#include "sha256.hpp"

namespace kalvon_core::parowanie {
namespace {

using Clock = std::chrono::steady_clock;
using errors::UserError;
using store::Connection;

// Counted in characters, not bytes: oczysc_nazwe counts each UTF-8 sequence once, so a 60-letter
// Polish name passes even though it takes more than 60 bytes.
constexpr std::size_t NAZWA_MAKS = 60;
// A device's last use goes to the database at most this often: the guard
// runs for every request, and a write for each would cost more than the
// request.
constexpr auto ZAPIS_UZYCIA = std::chrono::minutes(1);
// How long the guard's write of a last use may wait for another writer: it
// runs before the request's handler and must not hold it up.
constexpr auto CZEKANIE_ZAPISU = std::chrono::milliseconds(200);

// Only the hex of each secret's SHA-256 is stored, and it is UNIQUE. The secret itself is handed
// to the device once by sparuj and is never written here.
constexpr std::string_view TABELA =
    "CREATE TABLE IF NOT EXISTS sparowane_urzadzenia ("
    "id INTEGER PRIMARY KEY, skrot TEXT NOT NULL UNIQUE, nazwa TEXT NOT NULL, adres TEXT NOT NULL, "
    "pierwsze_uzycie TEXT NOT NULL, ostatnie_uzycie TEXT NOT NULL)";

// Each byte becomes two lowercase hex digits, high nibble first. For example, 0xA5 becomes "a5"
// and {0x0F, 0x10} becomes "0f10".
std::string szesnastkowo(const unsigned char* bajty, std::size_t ile) {
  static constexpr char cyfry[] = "0123456789abcdef";
  std::string tekst;
  tekst.reserve(ile * 2);
  for (std::size_t i = 0; i < ile; ++i) {
    tekst += cyfry[bajty[i] >> 4];
    tekst += cyfry[bajty[i] & 15];
  }
  return tekst;
}

// Reverses szesnastkowo and expects only its lowercase digits. For "a5", 'a' gives 10, shifted
// left by 4 that is 160, OR 5 gives 165 (0xA5). It stops after 32 bytes or when no full pair of
// digits is left, and any bytes not filled stay zero.
std::array<unsigned char, 32> z_szesnastkowego(const std::string& tekst) {
  std::array<unsigned char, 32> bajty{};
  auto cyfra = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < bajty.size() && 2 * i + 1 < tekst.size(); ++i)
    bajty[i] = static_cast<unsigned char>(cyfra(tekst[2 * i]) << 4 | cyfra(tekst[2 * i + 1]));
  return bajty;
}

// Compares without stopping at the first difference, so the time taken says
// nothing about how much of a guess was right.
template <class A, class B>
bool rowne_w_stalym_czasie(const A& a, const B& b) {
  // A length mismatch returns at once. That reveals only the length, which the caller fixes
  // anyway, and nothing about the contents.
  if (a.size() != b.size()) return false;
  unsigned char roznica = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    roznica |= static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return roznica == 0;
}

// Draws DLUGOSC_KODU random bytes and turns each into one character of ZNAKI_KODU.
std::string losowy_kod() {
  std::array<unsigned char, DLUGOSC_KODU> bajty;
  platform::random_bytes(bajty.data(), bajty.size());
  std::string kod;
  // 32 characters: every byte's low five bits pick one with equal chance.
  static_assert(ZNAKI_KODU.size() == 32);
  // Because 32 divides 256, masking to the low five bits maps exactly 8 byte values to each
  // character, so no character is favoured.
  for (unsigned char b : bajty) kod += ZNAKI_KODU[b & 31];
  return kod;
}

// What the user typed, as the code is kept: capitals, no spaces or dashes.
std::string oczysc_kod(const std::string& wpisany) {
  std::string kod;
  for (char c : wpisany) {
    if (c == ' ' || c == '-' || c == '\t') continue;
    kod += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return kod;
}

// Trims spaces and tabs at both ends. A name that is empty or only blanks throws before anything
// is counted.
std::string oczysc_nazwe(const std::string& nazwa) {
  const auto od = nazwa.find_first_not_of(" \t");
  if (od == std::string::npos) throw UserError("Wpisz nazwę tego urządzenia, np. „Komputer w recepcji”.");
  // The length is last non-blank minus first non-blank plus one. For "  ab " that is 3 - 2 + 1 =
  // 2, giving "ab".
  const std::string tekst = nazwa.substr(od, nazwa.find_last_not_of(" \t") - od + 1);
  std::size_t znaki = 0;
  for (unsigned char c : tekst) {
    // This check runs on the trimmed text, so a tab or newline inside the name is rejected, not
    // only at its ends.
    if (c < 0x20 || c == 0x7f) throw UserError("Nazwa urządzenia może zawierać tylko zwykłe znaki, bez znaków sterujących.");
    // Only bytes that are not UTF-8 continuation bytes (10xxxxxx) are counted. For example, "łódź"
    // takes 7 bytes but counts as 4 characters.
    if ((c & 0xc0) != 0x80) ++znaki;
  }
  if (znaki > NAZWA_MAKS)
    throw UserError(fmt::format("Nazwa urządzenia może mieć najwyżej {} znaków.", NAZWA_MAKS));
  return tekst;
}

void utworz_tabele() {
  store::conn([](Connection& c) { c.exec(TABELA); });
}

// Looks through every Cookie header and splits each one on ';', skipping leading spaces. It
// returns the first pair whose name matches exactly and is followed by '='. For the name "k",
// "kk=1" is skipped and "k=1" gives "1".
std::optional<std::string> ciastko(const web::Request& req, std::string_view nazwa) {
  const auto [od, do_] = req.headers.equal_range(std::string_view("Cookie"));
  for (auto it = od; it != do_; ++it) {
    std::string_view reszta = it->second;
    while (!reszta.empty()) {
      // find returns npos when there is no ';'. Taking the min turns that into the remaining size,
      // so the last pair is still read.
      const auto koniec = std::min(reszta.find(';'), reszta.size());
      std::string_view para = reszta.substr(0, koniec);
      // Skips the ';' too. The min keeps the last pair from removing more than what is left.
      reszta.remove_prefix(std::min(koniec + 1, reszta.size()));
      while (!para.empty() && para.front() == ' ') para.remove_prefix(1);
      if (para.starts_with(nazwa) && para.size() > nazwa.size() && para[nazwa.size()] == '=')
        return std::string(para.substr(nazwa.size() + 1));
    }
  }
  return std::nullopt;
}

// Guards the managing routes: anything that did not come over loopback gets 403.
void tylko_ten_komputer(const web::Request& req) {
  if (!adres_petli(req.remote_addr))
    throw web::HttpError(403,
                         "Urządzeniami sparowanymi z programem można zarządzać tylko na komputerze, na którym działa "
                         "program.");
}

// Calling kod() can draw a fresh code when the old one has expired, so the reply always shows a
// code that is currently valid. Its seconds are already rounded up.
web::json opis(Parowanie& parowanie) {
  const auto kod = parowanie.kod();
  web::json urzadzenia = web::json::array();
  for (const auto& u : parowanie.urzadzenia())
    urzadzenia.push_back({{"id", u.id},
                          {"nazwa", u.nazwa},
                          {"adres", u.adres},
                          {"pierwsze_uzycie", u.pierwsze_uzycie},
                          {"ostatnie_uzycie", u.ostatnie_uzycie}});
  // A code exists exactly while network access is on.
  return {{"dostep_z_sieci", kod.has_value()},
          {"kod", kod ? web::json(kod->tekst) : web::json()},
          {"kod_wazny_sekund", kod ? web::json(kod->pozostalo.count()) : web::json()},
          {"urzadzenia", urzadzenia}};
}

}  // namespace

bool adres_petli(std::string_view adres) {
  std::error_code ec;
  const auto a = asio::ip::make_address(std::string(adres), ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

// Network access is on when the lan_full_access setting is true-like, or when
// product::current().host() is a non-empty value other than a loopback address or "localhost".
bool dostep_z_sieci() {
  const web::json ustawienia = store::get_setting("settings").value_or(web::json::object());
  if (ustawienia.is_object() && ustawienia.contains("lan_full_access") && true_like(ustawienia["lan_full_access"]))
    return true;
  const std::string host = product::current().host();
  return !host.empty() && !adres_petli(host) && host != "localhost";
}

// Loads the id, hash and address of every paired device. zapisano starts at now, so the first
// recognitions after a start write no last use until ZAPIS_UZYCIA has passed, unless the address
// changes.
Parowanie::Parowanie(std::function<bool()> siec, Zegar zegar) : siec_(std::move(siec)), zegar_(std::move(zegar)) {
  utworz_tabele();
  const auto wiersze = store::conn([](Connection& c) { return c.query("SELECT id, skrot, adres FROM sparowane_urzadzenia"); });
  for (const auto& w : wiersze)
    sparowane_.push_back({w["id"].get<std::int64_t>(), z_szesnastkowego(w["skrot"].get<std::string>()),
                          w["adres"].get<std::string>(), zegar_()});
}

// The caller must hold mutex_. While siec_ is false it returns nothing but keeps kod_. A new code
// is drawn when there is none or when it has expired. For example, with 1.2 s left the reply says
// 2 s.
std::optional<Kod> Parowanie::kod_locked() {
  if (!siec_()) return std::nullopt;
  const auto teraz = zegar_();
  if (kod_.empty() || teraz >= kod_do_) {
    kod_ = losowy_kod();
    kod_do_ = teraz + WAZNOSC_KODU;
  }
  return Kod{kod_.substr(0, 4) + "-" + kod_.substr(4),
             std::chrono::ceil<std::chrono::seconds>(kod_do_ - teraz)};
}

std::optional<Kod> Parowanie::kod() {
  std::lock_guard lock(mutex_);
  return kod_locked();
}

// Clearing kod_ makes kod_locked draw a fresh code with its full validity.
std::optional<Kod> Parowanie::nowy_kod() {
  std::lock_guard lock(mutex_);
  kod_.clear();
  return kod_locked();
}

// The secret and its hash are computed before the lock is taken, so other threads wait only for
// the checks and the insert. The secret is drawn even when the guess is wrong.
std::string Parowanie::sparuj(const std::string& kod, const std::string& nazwa, const std::string& adres) {
  const std::string wpisany = oczysc_kod(kod);
  const std::string nazwa_urzadzenia = oczysc_nazwe(nazwa);
  std::array<unsigned char, DLUGOSC_SEKRETU> sekret;
  platform::random_bytes(sekret.data(), sekret.size());
  const std::string sekret_tekst = szesnastkowo(sekret.data(), sekret.size());
  const auto skrot = sha256(sekret_tekst);

  std::lock_guard lock(mutex_);
  const auto teraz = zegar_();
  // Drops the counters of every address whose window began OKNO_PROB or more ago, so a blocked
  // address starts again from zero.
  std::erase_if(proby_, [&](const auto& p) { return teraz - p.second.od >= OKNO_PROB; });
  auto& proby = proby_[adres];
  // The window starts at an address's first wrong guess, not at each one.
  if (proby.bledne == 0) proby.od = teraz;
  // Once PROBY wrong guesses are reached, even the right code is refused until the window ends.
  // Retry-After carries the remaining seconds, rounded up.
  if (proby.bledne >= PROBY) {
    const auto zostalo = std::chrono::ceil<std::chrono::seconds>(proby.od + OKNO_PROB - teraz);
    throw web::HttpError(429,
                         fmt::format("Za dużo błędnych prób. Odczekaj {} s i wpisz kod jeszcze raz.", zostalo.count()),
                         {{"Retry-After", std::to_string(zostalo.count())}});
  }
  // An expired code, a missing code, or network access being off all count as a wrong guess, the
  // same as a mistyped code.
  const bool wazny = siec_() && !kod_.empty() && teraz < kod_do_;
  if (!wazny || !rowne_w_stalym_czasie(wpisany, kod_)) {
    ++proby.bledne;
    throw UserError(
        "Ten kod parowania jest nieprawidłowy albo już nieważny. Sprawdź kod w programie na komputerze, na którym "
        "działa, w widoku Ustawienia: każdy kod działa 10 minut i tylko raz.");
  }
  // A correct code clears this address's counter.
  proby_.erase(adres);
  const std::string chwila = store::now();
  // If the insert throws, the exception leaves sparuj before kod_ is cleared and before the device
  // is added to sparowane_. The code then still works for another try.
  const auto id = store::conn([&](Connection& c) {
    c.execute(
        "INSERT INTO sparowane_urzadzenia(skrot, nazwa, adres, pierwsze_uzycie, ostatnie_uzycie) VALUES(?,?,?,?,?)",
        {szesnastkowo(skrot.data(), skrot.size()), nazwa_urzadzenia, adres, chwila, chwila});
    return c.query("SELECT last_insert_rowid() AS id")[0]["id"].get<std::int64_t>();
  });
  // Used once: the next device needs the next code.
  kod_.clear();
  sparowane_.push_back({id, skrot, adres, teraz});
  // This is the only time the plain secret leaves this object. The route puts it in the cookie.
  return sekret_tekst;
}

bool Parowanie::rozpoznaj(std::string_view sekret, const std::string& adres) {
  // A real secret is the hex of DLUGOSC_SEKRETU bytes, so any other length is refused before
  // hashing.
  if (sekret.size() != 2 * DLUGOSC_SEKRETU) return false;
  const auto skrot = sha256(sekret);
  std::lock_guard lock(mutex_);
  auto znaleziony = sparowane_.end();
  // Every stored hash is compared, each in constant time.
  for (auto it = sparowane_.begin(); it != sparowane_.end(); ++it)
    if (rowne_w_stalym_czasie(it->skrot, skrot)) znaleziony = it;
  if (znaleziony == sparowane_.end()) return false;
  const auto teraz = zegar_();
  // A write happens when the address has changed or when ZAPIS_UZYCIA has passed since the last
  // write. With requests every 10 s from one address, that means one write a minute.
  if (znaleziony->adres != adres || teraz - znaleziony->zapisano >= ZAPIS_UZYCIA) {
    try {
      store::conn(
          [&](Connection& c) {
            c.execute("UPDATE sparowane_urzadzenia SET adres=?, ostatnie_uzycie=? WHERE id=?",
                      {adres, store::now(), znaleziony->id});
          },
          CZEKANIE_ZAPISU);
      // Updated only after the write succeeds, so a failed write is tried again on the next
      // request.
      znaleziony->adres = adres;
      znaleziony->zapisano = teraz;
    } catch (const std::exception&) {
      // Only the list's "last used" waits for the next request: the device
      // is paired all the same.
    }
  }
  return true;
}

// Read from the database in id order, without mutex_, since it uses no in-memory state.
std::vector<Urzadzenie> Parowanie::urzadzenia() {
  const auto wiersze = store::conn([](Connection& c) {
    return c.query(
        "SELECT id, nazwa, adres, pierwsze_uzycie, ostatnie_uzycie FROM sparowane_urzadzenia ORDER BY id");
  });
  std::vector<Urzadzenie> lista;
  for (const auto& w : wiersze)
    lista.push_back({w["id"].get<std::int64_t>(), w["nazwa"].get<std::string>(), w["adres"].get<std::string>(),
                     w["pierwsze_uzycie"].get<std::string>(), w["ostatnie_uzycie"].get<std::string>()});
  return lista;
}

void Parowanie::usun(std::int64_t id) {
  std::lock_guard lock(mutex_);
  const int usuniete =
      store::conn([&](Connection& c) { return c.execute("DELETE FROM sparowane_urzadzenia WHERE id=?", {id}); });
  // Removing the device from sparowane_ makes its cookie fail from the next request on, even
  // before the page is refreshed.
  std::erase_if(sparowane_, [&](const Zapisane& z) { return z.id == id; });
  // The in-memory entry is removed whether or not a row was deleted. The error only tells the user
  // the list was out of date.
  if (usuniete == 0) throw UserError("Tego urządzenia nie ma już na liście sparowanych. Odśwież widok.");
}

void zarejestruj(web::App& app, std::shared_ptr<Parowanie> parowanie, std::string strona,
                 std::vector<std::string> pliki) {
  // The order matters. Loopback passes first, then a device whose cookie matches. An unpaired
  // device may only post to the pairing route and read the pairing page and its files. Everything
  // else gets 401.
  app.set_guard([parowanie, strona, pliki](web::Request& req) {
    if (adres_petli(req.remote_addr)) return;
    // rozpoznaj also records the device's current address and last use.
    if (const auto sekret = ciastko(req, CIASTKO); sekret && parowanie->rozpoznaj(*sekret, req.remote_addr)) return;
    const bool czyta = req.method == "GET" || req.method == "HEAD";
    if (req.method == "POST" && req.path == TRASA_PAROWANIA) return;
    if (czyta && (req.path == "/" || req.path == "/index.html")) {
      // The root is served as the pairing page, so an unpaired browser opening the address sees
      // where to enter the code.
      req.path = strona;
      return;
    }
    if (czyta && (req.path == strona || std::find(pliki.begin(), pliki.end(), req.path) != pliki.end())) return;
    throw web::HttpError(401, std::string(NIESPAROWANY));
  });

  app.add_route({"POST"}, std::string(TRASA_PAROWANIA), [parowanie](const web::Request& req, web::Response& res) {
    // Loopback needs no pairing, so it gets no cookie either.
    if (adres_petli(req.remote_addr))
      throw UserError("Ten komputer nie potrzebuje parowania: program działa na nim bez kodu.");
    const web::json cialo = web::json_body(req);
    const std::string sekret =
        parowanie->sparuj(web::required_text(cialo, "kod"), web::required_text(cialo, "nazwa"), req.remote_addr);
    // HttpOnly: no script of any page reads it; SameSite=Strict: no other
    // site's page makes the browser send it. 400 days, the longest that
    // browsers keep a cookie: a device stays paired until it is removed on
    // this computer, or pairs again once its browser lets the cookie go.
    res.headers.emplace("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict; Max-Age=34560000",
                                                  CIASTKO, sekret));
    web::send_json(res, {{"ok", true}});
  });
  app.add_route({"GET"}, "/api/parowanie/stan", [parowanie](const web::Request& req, web::Response& res) {
    tylko_ten_komputer(req);
    web::send_json(res, opis(*parowanie));
  });
  app.add_route({"POST"}, "/api/parowanie/kod", [parowanie](const web::Request& req, web::Response& res) {
    tylko_ten_komputer(req);
    parowanie->nowy_kod();
    web::send_json(res, opis(*parowanie));
  });
  app.add_route({"DELETE"}, "/api/parowanie/urzadzenia/{id}", [parowanie](const web::Request& req, web::Response& res) {
    tylko_ten_komputer(req);
    const std::string& tekst = req.path_params.at("id");
    // Allowing at most 18 digits keeps stoll below the int64 limit of about 9.22e18, so it cannot
    // overflow. Anything else gets the same message as an id that no longer exists.
    const bool liczba = !tekst.empty() && tekst.size() <= 18 &&
                        std::all_of(tekst.begin(), tekst.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!liczba) throw UserError("Tego urządzenia nie ma już na liście sparowanych. Odśwież widok.");
    parowanie->usun(std::stoll(tekst));
    web::send_json(res, opis(*parowanie));
  });
}

}  // namespace kalvon_core::parowanie
