// The native window as the launcher sees it: the hand-off to a running copy,
// the choice between the window and browser mode, the window's place, and
// run_window, which loads the toolkit's module beside the program and serves
// it: the bridge's calls on worker threads, the menu's actions and the
// show-window function. The failure counter, the icon and the Dock identity
// are in desktop_window_support.cpp.
//
// run_window:
//  1. load the module; none (or no toolkit, no display): false, nothing done;
//  2. hand it the window's settings, the menu and the page-side script;
//  3. when the window exists: set the bridge's window, fill the show-window
//     slot, set the Dock identity, raise the failure counter;
//  4. the GUI loop runs until the window is closed;
//  5. give the bridge's workers up to 5 s to finish, then cut off the
//     downloads still waiting on the server and join them all; delete the
//     counter; a toolkit that failed to start is logged and gives false.
//
// Only the page-side script in the top frame of the own address knows the
// key of this run, and a call of the page that does not carry it is refused:
// the toolkit's message channel reaches every frame, a data: or srcdoc frame
// included.
#include "launcher/desktop_window.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <list>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kalvon_core/utf8_paths.hpp"
#include "launcher/desktop_dialogs.hpp"
#include "launcher/desktop_state.hpp"
#include "launcher/lokalny_klient.hpp"

namespace fs = std::filesystem;

namespace kalvon_core::desktop_shell {

// The page-side script (most_okna.js), embedded by the build.
extern const char most_okna_js[];

namespace {

bool bez_okna() { return produkt().env("NO_WINDOW") == "1"; }

// How long closing the window waits for the bridge's calls.
constexpr std::chrono::seconds CZAS_ZAMYKANIA{5};

const std::string ODMOWA = "Ta strona nie może używać funkcji okna programu.";

// The key of one run of the window: 128 random bits as hexadecimal digits.
std::string nowy_klucz() {
  std::random_device los;
  return fmt::format("{:08x}{:08x}{:08x}{:08x}", los(), los(), los(), los());
}

// --- The window behind the module's table of operations.

class OknoModulu final : public OknoNatywne {
 public:
  explicit OknoModulu(const kalvon_okno_operacje& operacje) : operacje_(operacje) {}

  void restore() override { krok(KALVON_KROK_PRZYWROC); }
  void show() override { krok(KALVON_KROK_POKAZ); }
  void keep_on_top(bool on) override { krok(on ? KALVON_KROK_NA_WIERZCHU : KALVON_KROK_NIE_NA_WIERZCHU); }

  void evaluate_js(const std::string& script) override {
    std::shared_lock lock(mutex_);
    if (zamkniete_ || operacje_.wykonaj_skrypt(operacje_.okno, script.c_str()) != 0) throw zamkniete();
  }

  WynikOkna create_file_dialog(const ProsbaOkna& prosba) override {
    std::vector<const char*> filtry;
    for (const auto& f : prosba.filtry) filtry.push_back(f.c_str());
    const int rodzaj = prosba.rodzaj == RodzajOkna::SAVE   ? KALVON_DIALOG_SAVE
                       : prosba.rodzaj == RodzajOkna::OPEN ? KALVON_DIALOG_OPEN
                                                           : KALVON_DIALOG_FOLDER;
    const kalvon_okno_dialog dialog{rodzaj,         prosba.nazwa.c_str(), prosba.folder.c_str(),
                                    filtry.data(), filtry.size(),        prosba.wiele ? 1 : 0};
    std::vector<std::string> sciezki;
    const auto dodaj = [](void* wynik, const char* sciezka) {
      static_cast<std::vector<std::string>*>(wynik)->push_back(sciezka);
    };
    std::shared_lock lock(mutex_);
    if (zamkniete_ || operacje_.dialog(operacje_.okno, &dialog, dodaj, &sciezki) < 0) throw zamkniete();
    if (sciezki.empty()) return std::monostate{};
    if (prosba.wiele) return sciezki;
    return sciezki.front();
  }

  // Settles the page's call `id`; a window that is gone has no page to answer.
  void odpowiedz(uint64_t id, const std::string& odpowiedz) {
    std::shared_lock lock(mutex_);
    if (!zamkniete_) operacje_.odpowiedz(operacje_.okno, id, odpowiedz.c_str());
  }

  // Closes the window as its close button does (the menu's quit).
  void zamknij_okno() {
    std::shared_lock lock(mutex_);
    if (!zamkniete_ && operacje_.zamknij) operacje_.zamknij(operacje_.okno);
  }

  // From now on nothing reaches the module, whose table is about to go.
  void zamknij() {
    std::unique_lock lock(mutex_);
    zamkniete_ = true;
  }

 private:
  static std::runtime_error zamkniete() { return std::runtime_error("okno jest już zamknięte"); }

  void krok(int ktory) {
    std::shared_lock lock(mutex_);
    if (zamkniete_ || operacje_.pokaz(operacje_.okno, ktory) != 0) throw zamkniete();
  }

  const kalvon_okno_operacje operacje_;
  std::shared_mutex mutex_;
  bool zamkniete_ = false;
};

// The bridge's worker threads, one per call, owned here and joined when the
// window is gone; a long save_url never holds up the GUI thread.
class Pracownicy {
 public:
  ~Pracownicy() { zakoncz(); }

  void uruchom(std::function<void()> praca) {
    std::lock_guard lock(mutex_);
    // Threads that have finished are joined as new ones start.
    for (auto it = watki_.begin(); it != watki_.end();) {
      if (*it->gotowy) {
        it->watek.join();
        it = watki_.erase(it);
      } else {
        ++it;
      }
    }
    auto gotowy = std::make_shared<bool>(false);
    watki_.push_back({std::thread([this, praca = std::move(praca), gotowy] {
                        try {
                          praca();
                        } catch (...) {
                          _log(fmt::format("Wywołanie mostu przerwane: {}", opisz_blad(std::current_exception())));
                        }
                        {
                          std::lock_guard lock(mutex_);
                          *gotowy = true;
                        }
                        skonczyl_.notify_all();
                      }),
                      gotowy});
  }

  // Waits at most `limit` for every worker to finish; true when all have.
  bool czekaj(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return skonczyl_.wait_for(lock, limit, [this] {
      return std::all_of(watki_.begin(), watki_.end(), [](const Watek& w) { return *w.gotowy; });
    });
  }

  void zakoncz() {
    std::list<Watek> watki;
    {
      std::lock_guard lock(mutex_);
      watki.swap(watki_);
    }
    for (auto& w : watki) w.watek.join();
  }

 private:
  struct Watek {
    std::thread watek;
    std::shared_ptr<bool> gotowy;  // guarded by mutex_
  };
  std::mutex mutex_;
  std::condition_variable skonczyl_;
  std::list<Watek> watki_;
};

// What the module's callbacks reach during one run of the window.
struct Gospodarz {
  Api api;
  std::shared_ptr<OknoModulu> okno;
  Pracownicy pracownicy;
  System system = this_system;
  std::string klucz = nowy_klucz();  // what the page's calls carry
};

Gospodarz& gospodarz(void* host) { return *static_cast<Gospodarz*>(host); }

void na_gotowe(void* host, const kalvon_okno_operacje* operacje) {
  auto& g = gospodarz(host);
  g.okno = std::make_shared<OknoModulu>(*operacje);
  g.api._window = g.okno.get();
  _ustaw_pokazywanie(g.okno);
  set_dock_identity(g.system);
  _window_fail_bump(_window_fails() + 1);
}

void na_koniec(void* host) {
  auto& g = gospodarz(host);
  if (g.okno) g.okno->zamknij();
  // A copy about to finish may do so; a download still waiting on the
  // server is cut off, so that no closed window keeps the program alive.
  if (!g.pracownicy.czekaj(CZAS_ZAMYKANIA)) g.api.przerwij_pobierania();
  g.pracownicy.zakoncz();
}

// One entry of the window's menu: its label, its key (those desktop programs
// use for reloading and quitting) and what it does. An entry without a label
// is a separator.
struct PozycjaMenu {
  const char* etykieta = nullptr;
  const char* skrot = nullptr;
  void (*akcja)(Gospodarz& g) = nullptr;
};
constexpr PozycjaMenu ODDZIELNIK{};

const PozycjaMenu MENU[] = {
    {"Odśwież", "Ctrl+R",
     [](Gospodarz& g) {
       try {
         if (g.okno) g.okno->evaluate_js("location.reload()");
       } catch (const std::exception&) {
         // The window is closing: nothing to reload.
       }
     }},
    {"Otwórz w przeglądarce", "Ctrl+Shift+O", [](Gospodarz&) { platform::current().open_in_browser(url()); }},
    ODDZIELNIK,
    {"Pokaż folder danych", nullptr, [](Gospodarz& g) { g.api.reveal(produkt().env("DATA")); }},
    {"Pokaż logi", nullptr, [](Gospodarz& g) { g.api.reveal(utf8_text(utf8_path(log_path()).parent_path())); }},
    ODDZIELNIK,
    {"O programie", nullptr,
     [](Gospodarz& g) {
       if (g.okno) o_programie(*g.okno);
     }},
    ODDZIELNIK,
    {"Zakończ", "Ctrl+Q",
     [](Gospodarz& g) {
       if (g.okno) g.okno->zamknij_okno();
     }},
};

// Entry `indeks` of MENU was chosen.
void na_menu(void* host, size_t indeks) {
  if (indeks < std::size(MENU) && MENU[indeks].akcja) MENU[indeks].akcja(gospodarz(host));
}

// A call of the page: the work goes to a worker, the answer back to the page.
void na_wywolanie(void* host, uint64_t id, const char* wiadomosc) {
  auto& g = gospodarz(host);
  g.pracownicy.uruchom([&g, id, tekst = std::string(wiadomosc)] {
    const json prosba = parse_untrusted(tekst);
    std::string method;
    json args = json::array();
    bool swoja = false;
    if (prosba.is_object()) {
      if (const auto m = prosba.find("method"); m != prosba.end() && m->is_string()) method = *m;
      if (const auto a = prosba.find("args"); a != prosba.end()) args = *a;
      if (const auto k = prosba.find("klucz"); k != prosba.end()) swoja = *k == g.klucz;
    }
    if (!swoja) _log("Ramka albo strona spoza okna programu próbowała użyć funkcji okna — odmówiono.");
    const WynikMostu wynik = swoja ? wywolaj(g.api, method, args) : WynikMostu{false, nullptr, ODMOWA};
    const json odpowiedz = wynik.ok ? json{{"ok", true}, {"wartosc", wynik.wartosc}}
                                    : json{{"ok", false}, {"komunikat", wynik.komunikat}};
    g.okno->odpowiedz(id, odpowiedz.dump(-1, ' ', false, json::error_handler_t::replace));
  });
}

// A download the page started on the own server takes save_url's way; its
// failure is shown the way the page shows messages.
void na_pobieranie(void* host, const char* sciezka) {
  auto& g = gospodarz(host);
  g.pracownicy.uruchom([&g, href = std::string(sciezka)] {
    const WynikMostu wynik = wywolaj(g.api, "save_url", json::array({href}));
    if (wynik.ok) return;
    const std::string t = json(wynik.komunikat).dump();
    try {
      g.okno->evaluate_js(fmt::format("window.KV && KV.info ? KV.info({0}) : console.error({0})", t));
    } catch (const std::exception&) {
      // The window is gone; so is the page that asked.
    }
  });
}

void na_zamykane(void*, const kalvon_okno_miejsce* miejsce) {
  if (miejsce) _window_place_save(*miejsce);
}

// A link away from the tool or a new window: the same rule as the page's
// open_external, so no page reaches the system's opener with another scheme.
void na_przegladarke(void* host, const char* adres) { gospodarz(host).api.open_external(adres); }

}  // namespace

// --- The window's place

std::string _window_place_path() { return utf8_text(utf8_path(support_dir()) / "okno-miejsce.json"); }

std::optional<kalvon_okno_miejsce> _window_place() {
  try {
    std::ifstream in(utf8_path(_window_place_path()), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream tresc;
    tresc << in.rdbuf();
    const json zapis = parse_untrusted(tresc.str());
    if (!zapis.is_object()) return std::nullopt;
    // Far beyond any screen is a damaged file, not a place.
    const auto liczba = [&zapis](const char* klucz) -> std::optional<int> {
      const auto it = zapis.find(klucz);
      if (it == zapis.end() || !it->is_number_integer()) return std::nullopt;
      const auto wartosc = it->get<std::int64_t>();
      if (wartosc < -100000 || wartosc > 100000) return std::nullopt;
      return static_cast<int>(wartosc);
    };
    const auto x = liczba("x"), y = liczba("y"), szerokosc = liczba("szerokosc"), wysokosc = liczba("wysokosc");
    const auto maks = zapis.find("zmaksymalizowane");
    if (!x || !y || !szerokosc || !wysokosc || maks == zapis.end() || !maks->is_boolean()) return std::nullopt;
    const auto& okno = stan().WINDOW;
    return kalvon_okno_miejsce{*x, *y, std::max(*szerokosc, okno.min_size.first),
                               std::max(*wysokosc, okno.min_size.second), maks->get<bool>() ? 1 : 0};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void _window_place_save(const kalvon_okno_miejsce& miejsce) {
  const json zapis{{"x", miejsce.x},
                   {"y", miejsce.y},
                   {"szerokosc", miejsce.szerokosc},
                   {"wysokosc", miejsce.wysokosc},
                   {"zmaksymalizowane", miejsce.zmaksymalizowane != 0}};
  try {
    zapisz_plik_stanu(_window_place_path(), zapis.dump());
  } catch (const std::exception& e) {
    // The window then opens at its default place next time.
    _log(fmt::format("Nie udało się zapamiętać położenia okna: {}", e.what()));
  }
}

// --- The show-window function and the about action

void _ustaw_pokazywanie(std::shared_ptr<OknoNatywne> win) {
  ustaw_pokaz_okno([win] {
    win->restore();
    win->show();
    try {
      win->keep_on_top(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      win->keep_on_top(false);
    } catch (const std::exception&) {
      // Shown all the same, only perhaps behind another program's window.
    }
  });
}

std::string skrypt_o_programie(const std::string& tekst) {
  const std::string t = json(tekst).dump(-1, ' ', false, json::error_handler_t::replace);
  return fmt::format("window.KV && KV.info ? KV.info({0}) : console.log({0})", t);
}

void o_programie(OknoNatywne& win) {
  try {
    const std::string tekst = fmt::format("{} {}\n\nDane: {}\nLog: {}", stan().APP_NAME, local_version(),
                                          produkt().env("DATA"), log_path());
    win.evaluate_js(skrypt_o_programie(tekst));
  } catch (const std::exception&) {
    // Nothing to show it in.
  }
}

// --- The hand-off

bool popros_o_okno(std::chrono::milliseconds timeout) {
  try {
    const auto res = lokalny_klient::post(stan().PORT, TRASA_OKNA, "", timeout);
    if (!res || res->status >= 400) return false;
    const json answer = json::parse(res->body, nullptr, /*allow_exceptions=*/false);
    const auto ok = answer.is_object() ? answer.find("ok") : answer.end();
    return answer.is_object() && ok != answer.end() && *ok == true;
  } catch (const std::exception&) {
    return false;
  }
}

bool przekaz_dzialajacej_kopii() {
  if (bez_okna()) return false;
  // Windows lets only the program in front bring a window forward: the
  // running copy may, as this start hands it the turn.
  platform::allow_others_to_come_forward();
  if (!popros_o_okno()) return false;
  _log(fmt::format("{} już działa (port {}) — pokazano jego okno zamiast otwierać drugie.", stan().APP_NAME,
                   stan().PORT));
  return true;
}

void przedstaw_interfejs(Server* server) {
  if (bez_okna()) {
    run_browser_fallback(server);
    return;
  }
  if (_window_fails() >= _WINDOW_FAILS_MAX) {
    _log(fmt::format("Okno natywne {} razy z rzędu przerwało pracę na tym komputerze – otwieram program w "
                     "przeglądarce. Żeby spróbować ponownie, skasuj plik: {}",
                     _WINDOW_FAILS_MAX, _window_flag_path()));
    run_browser_fallback(server);
    return;
  }
  if (!run_window()) run_browser_fallback(server);
}

// --- The window

ZestawOkna zestaw_okna(System system) {
  switch (system) {
    // No module of this toolkit is built yet: the launcher finds none there
    // and shows browser mode.
    case System::MacOS: return {"Cocoa", "", ""};
    case System::Windows: return {"WebView2", "kalvon_okno_webview2.dll", "edgechromium"};
    case System::Other: break;
  }
  return {"GTK", "kalvon_okno_gtk.so", ""};
}

bool run_window(kalvon_okno_uruchom_fn uruchom, System system) {
  if (!uruchom) return false;
  const ZestawOkna zestaw = zestaw_okna(system);
  const auto& s = stan();
  const std::string adres = url();
  const std::string ikona = icon_path();
  const std::string magazyn = utf8_text(utf8_path(support_dir()) / "webview");
  const std::string pobrane = folder_pobranych();
  Gospodarz g;
  g.system = system;
  const std::string skrypt = most_okna_js + ("(" + json(adres).dump() + ", " + json(g.klucz).dump() + ");");

  kalvon_okno_wejscie wejscie{};
  wejscie.wersja_abi = KALVON_OKNO_WERSJA_ABI;
  wejscie.tytul = s.APP_NAME.c_str();
  wejscie.adres = adres.c_str();
  wejscie.zrodlo = adres.c_str();
  wejscie.szerokosc = s.WINDOW.width;
  wejscie.wysokosc = s.WINDOW.height;
  wejscie.min_szerokosc = s.WINDOW.min_size.first;
  wejscie.min_wysokosc = s.WINDOW.min_size.second;
  const auto miejsce = _window_place();
  wejscie.miejsce = miejsce ? &*miejsce : nullptr;
  wejscie.ikona = ikona.c_str();
  wejscie.ikona_motywu = produkt().slug.c_str();
  wejscie.magazyn = magazyn.c_str();
  wejscie.pobrane = pobrane.c_str();
  wejscie.skrypt_strony = skrypt.c_str();
  wejscie.silnik = zestaw.silnik.c_str();
  wejscie.menu_tytul = s.APP_NAME.c_str();
  std::vector<const char*> etykiety, skroty;
  for (const PozycjaMenu& pozycja : MENU) {
    etykiety.push_back(pozycja.etykieta);
    skroty.push_back(pozycja.skrot);
  }
  wejscie.menu = etykiety.data();
  wejscie.menu_dlugosc = etykiety.size();
  wejscie.menu_skroty = skroty.data();
  wejscie.host = &g;
  wejscie.gotowe = na_gotowe;
  wejscie.koniec = na_koniec;
  wejscie.zamykane = na_zamykane;
  wejscie.menu_akcja = na_menu;
  wejscie.wywolanie = na_wywolanie;
  wejscie.pobieranie = na_pobieranie;
  wejscie.przegladarka = na_przegladarke;

  char blad[512] = "";
  const int wynik = uruchom(&wejscie, blad, sizeof blad);
  if (wynik == KALVON_OKNO_NIEDOSTEPNE) {
    if (*blad) _log(fmt::format("Okno {} niedostępne: {} – otwieram program w przeglądarce.", zestaw.nazwa, blad));
    return false;
  }
  // The window's own processes failed while it was open: counted as a window
  // that ended abnormally, so that after the last one allowed the program
  // keeps to the browser.
  if (wynik == KALVON_OKNO_PRZERWANE) {
    _log(fmt::format("{} przerwał pracę: {} – otwieram program w przeglądarce.", zestaw.nazwa, blad));
    return false;
  }
  _window_fail_clear();
  if (wynik != KALVON_OKNO_ZAMKNIETE) {
    _log(fmt::format("{} nie wystartował: {}", zestaw.nazwa, blad));
    return false;
  }
  return true;
}

bool run_window() {
  const ZestawOkna zestaw = zestaw_okna();
  if (zestaw.modul.empty()) return false;
  auto* wejscie = platform::load_module_entry(zestaw.modul, KALVON_OKNO_WEJSCIE);
  return run_window(reinterpret_cast<kalvon_okno_uruchom_fn>(wejscie));
}

}  // namespace kalvon_core::desktop_shell
