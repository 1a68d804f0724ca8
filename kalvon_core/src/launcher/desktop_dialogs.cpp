// The launcher's own dialogs and browser mode: the error dialog, and the
// interface in the browser with, on each system, the way to stop it (a
// dialog box on macOS and Windows, Ctrl+C in a terminal elsewhere).
#include "launcher/desktop_dialogs.hpp"

#include <chrono>
#include <csignal>
#include <iostream>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "launcher/desktop_state.hpp"
#include "platform/platform.hpp"

namespace kalvon_core::desktop_shell {
namespace {

// The browser-mode message; `zatrzymanie` ends "…dopóki nie …", the way this
// system's user stops the program.
std::string komunikat_trybu_przegladarki(const std::string& app_name, const std::string& address,
                                         const std::string& data, std::string_view zatrzymanie) {
  return fmt::format(
      "{} działa: {}\n\nOkno przeglądarki możesz zamykać i otwierać ponownie — program pracuje, "
      "dopóki nie {}.\n\nDane: {}",
      app_name, address, zatrzymanie, data);
}

// Set by Ctrl+C (or a polite kill) during browser mode on Linux.
volatile std::sig_atomic_t przerwano = 0;
extern "C" void on_interrupt(int) { przerwano = 1; }

// For its lifetime Ctrl+C and a polite kill only set `przerwano`, so that
// browser mode ends and the server is stopped in order.
class PrzechwytPrzerwania {
 public:
  PrzechwytPrzerwania() {
    przerwano = 0;
    old_int_ = std::signal(SIGINT, on_interrupt);
    old_term_ = std::signal(SIGTERM, on_interrupt);
  }
  ~PrzechwytPrzerwania() {
    std::signal(SIGINT, old_int_);
    std::signal(SIGTERM, old_term_);
  }
  PrzechwytPrzerwania(const PrzechwytPrzerwania&) = delete;
  PrzechwytPrzerwania& operator=(const PrzechwytPrzerwania&) = delete;

 private:
  void (*old_int_)(int) = nullptr;
  void (*old_term_)(int) = nullptr;
};

void czekaj_na_przerwanie(Server& server) {
  while (server.thread_alive() && !przerwano) {
    // One second between tests, in short steps so Ctrl+C ends it at once.
    for (int i = 0; i < 10 && !przerwano; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

// --- Dialogs

std::string osascript_cytat(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out;
}

std::string skrypt_okna_bledu(const std::string& msg, const std::string& title) {
  return fmt::format(R"(display dialog "{}" buttons {{"OK"}} default button "OK" with icon stop with title "{}")",
                     osascript_cytat(msg), osascript_cytat(title));
}

std::string komunikat_przegladarki(const std::string& app_name, const std::string& address,
                                   const std::string& data) {
  return komunikat_trybu_przegladarki(app_name, address, data, "klikniesz Zatrzymaj");
}

std::string skrypt_okna_przegladarki(const std::string& app_name, const std::string& address,
                                     const std::string& data) {
  // The values are escaped first, then the message's own line breaks become
  // the script's \n escape.
  std::string text = komunikat_przegladarki(osascript_cytat(app_name), osascript_cytat(address),
                                            osascript_cytat(data));
  std::string escaped;
  for (char c : text) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  return fmt::format(
      R"(display dialog "{}" buttons {{"Otwórz w przeglądarce", "Zatrzymaj"}} default button "Otwórz w przeglądarce" with title "{}" with icon note)",
      escaped, osascript_cytat(app_name));
}

std::string tekst_okna_przegladarki_windows(const std::string& message) {
  return message + "\n\nTak = otwórz w przeglądarce, Nie = zatrzymaj";
}

void error_dialog(const std::string& msg, System system) {
  switch (system) {
    case System::Windows:
      platform::current().message_box(msg, stan().APP_NAME, MB_FLAGI_BLEDU);
      return;
    case System::MacOS:
      platform::current().run({"osascript", "-e", skrypt_okna_bledu(msg, stan().APP_NAME)});
      return;
    case System::Other:
      std::cerr << msg << std::endl;
      return;
  }
}

void run_browser_fallback(Server* server, System system) {
  auto& os = platform::current();
  // Ctrl+C stops browser mode here. It is taken over before the browser
  // opens and the terminal says how to stop: whoever sees either may press
  // it at once, and the program must then end as cleanly as later.
  std::optional<PrzechwytPrzerwania> przechwyt;
  if (server && system == System::Other) przechwyt.emplace();
  os.open_in_browser(url());
  if (!server) return;
  const std::string data = produkt().env("DATA");
  switch (system) {
    case System::MacOS: {
      const std::string skrypt = skrypt_okna_przegladarki(stan().APP_NAME, url(), data);
      while (server->thread_alive()) {
        auto answer = os.run({"osascript", "-e", skrypt});
        if (!answer || answer->find("Otwórz") == std::string::npos) break;
        os.open_in_browser(url());
      }
      return;
    }
    case System::Windows: {
      const std::string tekst =
          tekst_okna_przegladarki_windows(komunikat_przegladarki(stan().APP_NAME, url(), data));
      while (server->thread_alive()) {
        if (os.message_box(tekst, stan().APP_NAME, MB_FLAGI_PRZEGLADARKI) != MB_ODPOWIEDZ_TAK) break;
        os.open_in_browser(url());
      }
      return;
    }
    case System::Other:
      // No dialog here: a user in a terminal learns where the program is
      // and how to stop it.
      std::cout << komunikat_trybu_przegladarki(stan().APP_NAME, url(), data, "naciśniesz Ctrl+C") << std::endl;
      czekaj_na_przerwanie(*server);
      return;
  }
}

}  // namespace kalvon_core::desktop_shell
