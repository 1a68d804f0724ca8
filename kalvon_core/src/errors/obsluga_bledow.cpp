// The error net of a hosted application's HTTP API: every failed request is
// answered with Polish text, and every failure we did not foresee gets an
// error sign that is shown to the user and written with the technical detail
// to the logger "kalvon.bledy", so a quoted sign leads straight to the
// record. Errors inside the page arrive at "/api/blad-okna" and are logged
// the same way, at most 20 a minute. A sign shown to the user always has its
// record; past 60 of a kind in a minute the records are shortened, so that a
// page or a client in a loop cannot flood the log.
#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>

#include "kalvon_core/errors.hpp"
#include "kalvon_core/utf8_paths.hpp"
#include "errors/log_text.hpp"
#include "tekst.hpp"

namespace kalvon_core::errors {

namespace {

constexpr const char* NAZWA_DZIENNIKA = "kalvon.bledy";
constexpr const char* TRASA_RAPORTU_OKNA = "/api/blad-okna";
constexpr double OKNO_SEKUNDY = 60;
constexpr int RAPORTOW_W_OKNIE = 20;
// Enough for every failure a person can cause by hand; past it a loop's
// records are shortened to their first line and this many characters of
// each text they carry.
constexpr int OSTRZEZEN_W_OKNIE = 60;
constexpr int BLEDOW_W_OKNIE = 60;
constexpr std::size_t ZNAKOW_SKROTU = 200;

const std::string ZAKONCZENIE_POWTARZA = "Jeśli to się powtarza, napisz do nas i podaj znak błędu: ";
const std::string ZAKONCZENIE_NIE_POMOZE = "Jeśli to nie pomoże, napisz do nas i podaj znak błędu: ";

// The logger's one sink: records go wherever its parts point, which
// skieruj_dziennik_bledow can change while handlers keep their logger.
std::mutex dziennik_mutex;
std::shared_ptr<spdlog::sinks::dist_sink_mt> ujscie_dziennika;

// Appends every record to the file, opened for that record alone (one write,
// so records of different threads never mix): when the launcher renames its
// log aside during a run, the next record starts the fresh file at the same
// place, as the launcher's own lines do.
class UjsciePlikowe final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit UjsciePlikowe(std::filesystem::path sciezka) : sciezka_(std::move(sciezka)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t tekst;
    formatter_->format(msg, tekst);
    std::FILE* plik = nullptr;
    if (spdlog::details::os::fopen_s(&plik, sciezka_.native(), SPDLOG_FILENAME_T("ab"))) return;  // the record is lost, nothing else
    std::setvbuf(plik, nullptr, _IONBF, 0);
    std::fwrite(tekst.data(), 1, tekst.size(), plik);
    std::fclose(plik);
  }
  void flush_() override {}

 private:
  std::filesystem::path sciezka_;
};

// The record itself, beginning with its sign, and a line end of "\n" on
// every system, as the launcher's own lines in the same file have (spdlog
// would end it with "\r\n" on Windows).
void sam_rekord(spdlog::sinks::sink& cel) {
  cel.set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n"));
}

std::shared_ptr<spdlog::logger> utworz_dziennik(spdlog::sink_ptr cel) {
  sam_rekord(*cel);
  ujscie_dziennika = std::make_shared<spdlog::sinks::dist_sink_mt>(std::vector<spdlog::sink_ptr>{cel});
  auto dziennik = std::make_shared<spdlog::logger>(NAZWA_DZIENNIKA, ujscie_dziennika);
  dziennik->flush_on(spdlog::level::warn);
  spdlog::register_logger(dziennik);
  return dziennik;
}

// The logger "kalvon.bledy"; until somebody points it at a file it writes to
// the standard error stream, which the packaged launcher sends to its log.
std::shared_ptr<spdlog::logger> dziennik_bledow() {
  std::lock_guard lock(dziennik_mutex);
  if (auto istniejacy = spdlog::get(NAZWA_DZIENNIKA)) return istniejacy;
  return utworz_dziennik(std::make_shared<spdlog::sinks::stderr_sink_mt>());
}

// The first 8 hexadecimal digits of a random version-4 UUID. Those digits
// are all random bits (the version sits further on), so 4 random bytes give
// exactly the same distribution.
std::string nowy_znak() {
  unsigned char bajty[4];
  std::random_device los;
  for (auto& bajt : bajty) bajt = static_cast<unsigned char>(los());
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", bajty[0], bajty[1], bajty[2], bajty[3]);
}

double zegar_monotoniczny() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// `tekst` with an indentation after every line break, carriage returns made
// spaces, and its other control characters and broken bytes escaped: text from a page, a request or a
// failure goes into a record on indented lines, so no line of it can pass
// for a record of its own, and nothing in it can drive a terminal.
std::string wciete(std::string_view tekst) {
  // A carriage return is the end of a line of another system: a space.
  std::string bez_powrotow(tekst);
  std::replace(bez_powrotow.begin(), bez_powrotow.end(), '\r', ' ');
  std::string wynik;
  for (char c : escape_for_log(bez_powrotow, /*keep_line_breaks=*/true)) {
    wynik += c;
    if (c == '\n') wynik += "    ";
  }
  return wynik;
}

// The failure's kind and message, then those of every failure nested in it.
std::string slad_bledu(const std::exception& e) {
  std::string slad = fmt::format("{}: {}", nazwa_typu(typeid(e)), wciete(e.what()));
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& przyczyna) {
    slad += "\nprzyczyna: " + slad_bledu(przyczyna);
  } catch (...) {
    slad += "\nprzyczyna: wyjątek nieznanego rodzaju";
  }
  return slad;
}

// The first `limit` characters of UTF-8 `tekst`.
std::string pierwsze_znaki(const std::string& tekst, std::size_t limit) {
  std::size_t znakow = 0;
  for (std::size_t i = 0; i < tekst.size(); ++i) {
    bool poczatek_znaku = (static_cast<unsigned char>(tekst[i]) & 0xC0) != 0x80;
    if (poczatek_znaku && ++znakow > limit) return tekst.substr(0, i);
  }
  return tekst;
}

// A window report's field as text: false-like values give "", others their
// text form, cut to `limit` characters, then indented after every line
// break (carriage returns made spaces) so a report cannot forge a record.
std::string pole(const json& raport, const char* klucz, std::size_t limit) {
  auto it = raport.find(klucz);
  if (it == raport.end() || !true_like(*it)) return "";
  std::string tekst = it->is_string() ? it->get<std::string>()
                                      : it->dump(-1, ' ', false, json::error_handler_t::replace);
  return wciete(pierwsze_znaki(tekst, limit));
}

// A name for the user from a validation location: the request parts that
// mean nothing to the user are left out.
std::string nazwa_pola(const json& loc) {
  std::vector<std::string> czesci;
  if (loc.is_array()) {
    for (const auto& czesc : loc) {
      if (czesc.is_string()) {
        const auto& tekst = czesc.get_ref<const std::string&>();
        if (tekst != "body" && tekst != "query" && tekst != "path") czesci.push_back(tekst);
      } else {
        czesci.push_back(czesc.dump(-1, ' ', false, json::error_handler_t::replace));
      }
    }
  }
  return czesci.empty() ? "?" : fmt::format("{}", fmt::join(czesci, "."));
}

void dodaj_raz(std::vector<std::string>& lista, std::string nazwa) {
  if (std::find(lista.begin(), lista.end(), nazwa) == lista.end()) lista.push_back(std::move(nazwa));
}

// A bound on the records of one kind: a fixed window opened at `od`, `ile`
// records asked for in it, `limit` of them written in full. Past the limit
// a kind that `pomija` writes nothing (window reports, whose signs nobody
// reads out), any other kind writes its records shortened.
struct Ogranicznik {
  const char* rodzaj;  // named in the note of records left out
  int limit;
  bool pomija;
  double od = 0;
  int ile = 0;
};

// What one call of zarejestruj_obsluge_bledow shares among its handlers.
struct Siatka {
  std::shared_ptr<spdlog::logger> dziennik;
  SciezkaLogu sciezka_logu;
  int kod_uzytkownika;
  Zegar zegar;

  std::mutex ograniczniki_mutex;
  Ogranicznik okno{"raporty z okna", RAPORTOW_W_OKNIE, true};
  Ogranicznik ostrzezenia{"ostrzeżenia", OSTRZEZEN_W_OKNIE, false};
  Ogranicznik bledy{"błędy", BLEDOW_W_OKNIE, false};
};

// Counts one record of `o`'s kind and tells whether it is within the limit
// of its window. A window opens with the first record that comes more than
// 60 seconds after the current one opened; the records its predecessor left
// out are noted in the log first, so a reader knows what is missing.
bool w_limicie(Siatka& siatka, Ogranicznik& o) {
  int pominiete = 0;
  bool miesci_sie;
  {
    std::lock_guard lock(siatka.ograniczniki_mutex);
    double teraz = siatka.zegar();
    if (teraz - o.od > OKNO_SEKUNDY) {
      pominiete = o.pomija ? std::max(0, o.ile - o.limit) : 0;
      o.od = teraz;
      o.ile = 0;
    }
    miesci_sie = ++o.ile <= o.limit;
  }
  if (pominiete > 0)
    siatka.dziennik->warn("Pominięto zapisy ponad {} na minutę ({}): {}.", o.limit, o.rodzaj, pominiete);
  return miesci_sie;
}

// `tekst` whole in a full record, else its first characters: a shortened
// record still leads from the sign to what failed and where.
std::string do_zapisu(const std::string& tekst, bool pelny) {
  if (pelny) return tekst;
  std::string poczatek = pierwsze_znaki(tekst, ZNAKOW_SKROTU);
  return poczatek.size() < tekst.size() ? poczatek + "…" : poczatek;
}

// Closes the first line of a shortened record.
std::string dopisek_skrotu(bool pelny, const Ogranicznik& o) {
  return pelny ? "" : fmt::format(" (zapis skrócony: ponad {} na minutę)", o.limit);
}

// The log path, worked out anew for every message: "" when unknown.
std::string _log_path(const Siatka& siatka) {
  if (const auto* operacja = std::get_if<std::function<std::string()>>(&siatka.sciezka_logu)) {
    try {
      return *operacja ? (*operacja)() : "";
    } catch (...) {
      return "";
    }
  }
  if (const auto* tekst = std::get_if<std::string>(&siatka.sciezka_logu)) return *tekst;
  return "";
}

std::string linia_logu(const Siatka& siatka) {
  std::string gdzie = _log_path(siatka);
  return gdzie.empty() ? "" : "\nLog: " + gdzie;
}

void _blad_okna(Siatka& siatka, const web::Request& req, web::Response& res) {
  std::string znak = nowy_znak();
  // A report longer than the route keeps arrives cut, no JSON any more: its
  // first characters stand in for the message.
  json raport = req.body_cut ? json::object() : parse_untrusted(req.body);
  if (!raport.is_object()) raport = json::object();

  if (w_limicie(siatka, siatka.okno)) {
    // The trace begins a line of its own, so it is indented from its first line on.
    const std::string slad = pole(raport, "slad", 4000);
    const std::string komunikat =
        req.body_cut ? wciete(pierwsze_znaki(req.body, 500)) : pole(raport, "komunikat", 500);
    siatka.dziennik->error("[{}] błąd w oknie programu ({}): {}\n  widok: {}\n  ślad:\n{}{}", znak,
                           pole(raport, "rodzaj", 40), komunikat, pole(raport, "adres", 300),
                           slad.empty() ? "" : "    ", slad);
  }
  web::send_json(res, {{"error_id", znak}});
}

void _blad_http(Siatka& siatka, const web::Request& req, const web::HttpError& err, web::Response& res) {
  const json& detail = err.detail;
  bool routera = detail == "Not Found" || detail == "Method Not Allowed";
  if (!detail.is_string() || !(routera || wyglada_na_obcy(detail.get_ref<const std::string&>()))) {
    web::default_http_error_handler(req, err, res);
    return;
  }
  std::string znak = nowy_znak();
  const bool pelny = w_limicie(siatka, siatka.ostrzezenia);
  siatka.dziennik->warn("[{}] komunikat biblioteki zamiast naszego przy {} {} (HTTP {}): {}{}", znak,
                        req.method, wciete(do_zapisu(req.path, pelny)), err.status,
                        wciete(do_zapisu(detail.get_ref<const std::string&>(), pelny)),
                        dopisek_skrotu(pelny, siatka.ostrzezenia));
  std::string tekst =
      routera ? "Program nie zna tej funkcji — najczęściej to okno jest nowsze niż działający program. Zamknij "
                "program całkowicie, uruchom go ponownie i odśwież okno."
              : "Nie udało się wykonać tej operacji: plik albo dane mają postać, której program nie umiał "
                "odczytać. Sprawdź, czy plik otwiera się w innym programie, i spróbuj ponownie.";
  res = web::Response{};
  res.headers = err.headers;
  web::send_json(res, {{"detail", tekst + "\n\n" + ZAKONCZENIE_POWTARZA + znak}, {"error_id", znak}}, err.status);
}

void _blad_uzytkownika(const Siatka& siatka, const UserError& err, web::Response& res) {
  web::send_json(res, {{"detail", err.what()}}, siatka.kod_uzytkownika);
}

void _blad_walidacji(Siatka& siatka, const web::Request& req, const web::ValidationError& err,
                     web::Response& res) {
  std::string znak = nowy_znak();
  std::vector<std::string> brakujace, niewlasciwe;
  for (const auto& blad : err.errors)
    dodaj_raz(blad.type == "missing" ? brakujace : niewlasciwe, nazwa_pola(blad.loc));
  const bool pelny = w_limicie(siatka, siatka.ostrzezenia);
  siatka.dziennik->warn(
      "[{}] żądanie nie przeszło walidacji przy {} {}: {}{}", znak, req.method,
      wciete(do_zapisu(req.path, pelny)),
      do_zapisu(err.to_json().dump(-1, ' ', false, json::error_handler_t::replace), pelny),
      dopisek_skrotu(pelny, siatka.ostrzezenia));

  std::vector<std::string> czesci;
  if (!brakujace.empty()) czesci.push_back(fmt::format("brakuje: {}", fmt::join(brakujace, ", ")));
  if (!niewlasciwe.empty()) czesci.push_back(fmt::format("niewłaściwa postać: {}", fmt::join(niewlasciwe, ", ")));
  std::string podsumowanie = czesci.empty() ? "." : fmt::format(" ({}).", fmt::join(czesci, "; "));
  std::string detail = "Program wysłał żądanie, którego nie umiem przyjąć" + podsumowanie +
                       "\n\nNajczęściej znaczy to, że to okno jest starsze niż sam program — odśwież je "
                       "(Ctrl+R, na Macu Cmd+R) i spróbuj ponownie.\n" +
                       ZAKONCZENIE_POWTARZA + znak + linia_logu(siatka);
  res = web::Response{};
  web::send_json(res, {{"detail", detail}, {"error_id", znak}}, 422);
}

void _blad_nieprzewidziany(Siatka& siatka, const web::Request& req, const std::exception& err,
                           web::Response& res) {
  std::string znak = nowy_znak();
  const bool pelny = w_limicie(siatka, siatka.bledy);
  siatka.dziennik->error("[{}] nieobsłużony błąd przy {} {}{}\n{}", znak, req.method,
                         wciete(do_zapisu(req.path, pelny)), dopisek_skrotu(pelny, siatka.bledy),
                         do_zapisu(slad_bledu(err), pelny));
  std::string log = linia_logu(siatka);
  std::string rada = rada_dla_systemu_plikow(err);
  res = web::Response{};
  if (rada.empty()) {
    web::send_json(res,
                   {{"detail", "Coś poszło nie tak przy wykonywaniu tej operacji. Program działa dalej — spróbuj "
                               "ponownie.\n\n" +
                                   ZAKONCZENIE_POWTARZA + znak + log},
                    {"error_id", znak}},
                   500);
    return;
  }
  web::send_json(res, {{"detail", rada + "\n\n" + ZAKONCZENIE_NIE_POMOZE + znak + log}, {"error_id", znak}},
                 pelny_dysk(err) ? 507 : 500);
}

}  // namespace

void zarejestruj_obsluge_bledow(web::App& app, SciezkaLogu sciezka_logu, int kod_uzytkownika, Zegar zegar) {
  auto siatka = std::make_shared<Siatka>();
  siatka->dziennik = dziennik_bledow();
  siatka->sciezka_logu = std::move(sciezka_logu);
  siatka->kod_uzytkownika = kod_uzytkownika;
  siatka->zegar = zegar ? std::move(zegar) : Zegar(zegar_monotoniczny);

  app.add_route({"POST"}, TRASA_RAPORTU_OKNA,
                [siatka](const web::Request& req, web::Response& res) { _blad_okna(*siatka, req, res); },
                // A report is a few KiB; of a longer one the start is kept, and
                // it is answered like any other.
                64 * 1024, web::Oversize::cut);
  app.on_failure<web::HttpError>([siatka](const web::Request& req, const web::HttpError& err, web::Response& res) {
    _blad_http(*siatka, req, err, res);
  });
  app.on_failure<UserError>([siatka](const web::Request&, const UserError& err, web::Response& res) {
    _blad_uzytkownika(*siatka, err, res);
  });
  app.on_failure<web::ValidationError>(
      [siatka](const web::Request& req, const web::ValidationError& err, web::Response& res) {
        _blad_walidacji(*siatka, req, err, res);
      });
  app.on_failure<std::exception>([siatka](const web::Request& req, const std::exception& err, web::Response& res) {
    _blad_nieprzewidziany(*siatka, req, err, res);
  });
}

std::string zanotuj_blad(std::string_view co, const std::exception& failure) {
  std::string znak = nowy_znak();
  try {
    dziennik_bledow()->error("[{}] {}\n{}", znak, wciete(co), slad_bledu(failure));
  } catch (...) {
    // The record is lost; the sign still goes to the user.
  }
  return znak;
}

void skieruj_dziennik_bledow(const std::filesystem::path& sciezka) {
  std::FILE* proba = nullptr;
  // The file is opened by its native name: UTF-16 on Windows, where spdlog
  // takes wide file names.
  if (spdlog::details::os::fopen_s(&proba, sciezka.native(), SPDLOG_FILENAME_T("ab"))) {
    throw spdlog::spdlog_ex("nie można otworzyć dziennika " + utf8_text(sciezka), errno);
  }
  std::fclose(proba);
  auto plik = std::make_shared<UjsciePlikowe>(sciezka);
  sam_rekord(*plik);
  std::lock_guard lock(dziennik_mutex);
  auto istniejacy = spdlog::get(NAZWA_DZIENNIKA);
  if (istniejacy && ujscie_dziennika && istniejacy->sinks() == std::vector<spdlog::sink_ptr>{ujscie_dziennika}) {
    ujscie_dziennika->set_sinks({plik});
    return;
  }
  // A logger of that name that is not ours: ours takes its place.
  if (istniejacy) spdlog::drop(NAZWA_DZIENNIKA);
  utworz_dziennik(plik);
}

}  // namespace kalvon_core::errors
