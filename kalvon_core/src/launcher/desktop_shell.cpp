// The launcher's main sequence, the top of the launcher: it uses the state
// and log (desktop_state), the port choice (desktop_port), the background
// server (desktop_server), the native window (desktop_window) and browser
// mode (desktop_dialogs), and nothing uses it but a tool's program.
//
// main():
//  1. no product: message on standard error, status 1;
//  2. fill the launcher state from the product;
//  3. note whether the user set the port by hand (before setup_env writes it);
//  4. setup_env(): folders, the one-time move of the earlier data folder,
//     the listening address, the environment;
//  5. packaged build or no standard output: rotate the log and send the
//     standard streams into it; in the packaged build a thread keeps the
//     log under its limit for the rest of the run;
//  6. choose the port;
//  7. probe it: a copy of this tool for this user may already run;
//  8. a running copy: warn about another version, or ask it to show its
//     window and end (status 0); failing that, use its server;
//  9. otherwise start the own server; a failed start ends with status 1;
// 10. present the interface: the native window, or browser mode;
// 11. stop the own server; status 0.
#include "kalvon_core/desktop_shell.hpp"

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "kalvon_core/utf8_paths.hpp"
#include "launcher/desktop_bridge.hpp"
#include "launcher/desktop_dialogs.hpp"
#include "launcher/desktop_port.hpp"
#include "launcher/desktop_server.hpp"
#include "launcher/desktop_state.hpp"
#include "launcher/desktop_window.hpp"
#include "platform/platform.hpp"

namespace kalvon_core::desktop_shell {
namespace {

std::string tekst_niepowodzenia_startu() {
  std::string sciezka;
  try {
    sciezka = log_path();
  } catch (const std::exception&) {
    sciezka = produkt().log_file();
  }
  return fmt::format(
      "Nie udało się uruchomić programu {}.\n\nUruchom komputer ponownie i spróbuj jeszcze raz. "
      "Jeśli to się powtarza, napisz do nas i dołącz plik dziennika:\n{}",
      stan().APP_NAME, sciezka);
}

// The packaged build runs for weeks while every request adds a line to its
// log: once a second a log grown past its limit is renamed aside, and
// standard streams that write into it are sent into the fresh file. _log and
// the error records open the file for every line, so they follow by
// themselves.
void pilnuj_dziennika(std::stop_token stop, bool strumienie_w_dzienniku) {
  platform::name_this_thread("kalvon-dziennik");
  std::mutex mutex;
  std::condition_variable_any budzik;
  std::unique_lock lock(mutex);
  std::string poprzedni_obrot;
  while (!budzik.wait_for(lock, stop, std::chrono::seconds(1), [&stop] { return stop.stop_requested(); })) {
    try {
      const std::string log = log_path();
      if (ogranicz_dziennik_w_trakcie(log, poprzedni_obrot) && strumienie_w_dzienniku)
        platform::redirect_std_streams(utf8_path(log));
    } catch (const std::exception&) {
      // Housekeeping: the next second tries again.
    }
  }
}

int start_nieudany(const std::string& error) {
  _log(fmt::format("Start serwera nie powiódł się (port {}): {}", stan().PORT, error));
  error_dialog(tekst_niepowodzenia_startu());
  return 1;
}

}  // namespace

// --- The main sequence

int main(const product::Product* product, const std::string& app_module, const std::string& version) {
  if (!product) {
    std::cerr << "desktop_shell.main(): brak produktu" << std::endl;
    return 1;
  }
  platform::mark_running(product->short_name);
  Stan& s = stan();
  s._PRODUCT = product;
  s.APP_MODULE = app_module;
  s._VERSION = version;
  s.APP_NAME = product->short_name;
  s.PORT = product->port();
  s.HOST = product->env("HOST");
  s.WINDOW = product->window;
  // Taken before setup_env(), which always writes the port into the variable.
  const bool port_jawny = !product->env("PORT").empty();

  try {
    setup_env();
  } catch (const std::exception&) {
    return start_nieudany(opisz_blad(std::current_exception()));
  }

  bool strumienie_w_dzienniku = false;
  if (packaged_build() || !platform::has_stdout()) {
    try {
      const std::string log = log_path();
      obroc_dziennik(log);
      strumienie_w_dzienniku = platform::redirect_std_streams(utf8_path(log));
    } catch (const std::exception&) {
      // The streams stay where they were.
    }
  }
  // Only the packaged build bounds its log during a run: a run from the
  // source tree keeps every line of the run for its developer.
  std::optional<std::jthread> straz_dziennika;
  if (packaged_build()) straz_dziennika.emplace(pilnuj_dziennika, strumienie_w_dzienniku);

  s.PORT = _ustal_port(port_jawny);

  if (auto answer = alive(); odpowiedz_tego_konta(answer)) {
    const auto running = answer->find("version");
    const std::string running_version =
        running == answer->end() ? "?" : running->is_string() ? running->get<std::string>() : running->dump();
    if (running == answer->end() || running_version != local_version()) {
      std::cerr << fmt::format("Uwaga: działa {} {}, ta wersja to {}", s.APP_NAME, running_version,
                               local_version())
                << std::endl;
    } else if (przekaz_dzialajacej_kopii()) {
      return 0;
    }
    przedstaw_interfejs(nullptr);
    return 0;
  }

  Server server;
  if (!server.start()) return start_nieudany(opisz_blad(server.error()));
  // Only once this process serves: a start that hands over to a running
  // copy, or fails to take the port from one, must not touch the downloads
  // that copy's window may be saving.
  usun_porzucone_pobrania();

  przedstaw_interfejs(&server);

  if (!server.stop()) {
    // The server thread did not finish in time. Ending the process now,
    // without running destructors under its feet, is the clean way out.
    _log("Serwer nie zakończył pracy w ciągu 10 sekund — program kończy się mimo to.");
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace kalvon_core::desktop_shell
