// The launcher's main sequence, its log, the environment it prepares, its
// dialogs and browser mode. The background server and the health probe live
// in desktop_server.cpp.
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
#include <csignal>
#include <ctime>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "launcher/desktop_bridge_internal.hpp"
#include "launcher/desktop_port_internal.hpp"
#include "kalvon_core/utf8_paths.hpp"
#include "platform/platform.hpp"
#include "tekst.hpp"

namespace fs = std::filesystem;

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

// Copies the folder `from` to `to` with file times and permissions. Throws
// std::filesystem::filesystem_error on the first failure.
void copy_folder(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::permissions(to, fs::status(from).permissions());
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(entry.path(), from);
    if (entry.is_symlink()) {
      fs::copy_symlink(entry.path(), target);
    } else if (entry.is_directory()) {
      fs::create_directories(target);
      fs::permissions(target, entry.status().permissions());
    } else {
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
      fs::permissions(target, entry.status().permissions());
      fs::last_write_time(target, entry.last_write_time());
    }
  }
  // Folder times last: filling a folder changes its time.
  for (const auto& entry : fs::recursive_directory_iterator(from))
    if (entry.is_directory() && !entry.is_symlink())
      fs::last_write_time(to / fs::relative(entry.path(), from), entry.last_write_time());
  fs::last_write_time(to, fs::last_write_time(from));
}

}  // namespace

// Data kept in the code folder by earlier versions moves to the data folder
// once; the old folder is renamed rather than deleted, so nothing is lost if
// the copy was incomplete.
void przenies_dawne_dane(const fs::path& dawne, const fs::path& data) {
  std::error_code ec;
  if (fs::is_directory(data, ec) || !fs::is_directory(dawne, ec)) return;
  if (fs::absolute(dawne, ec) == fs::absolute(data, ec)) return;
  try {
    copy_folder(dawne, data);
    fs::rename(dawne, fs::path(dawne).concat(".przeniesione"));
  } catch (const fs::filesystem_error&) {
    // What was copied stays; the earlier folder stays where it was.
  }
}

namespace {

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

// Appends `line` and a line feed to the file `sciezka` in one unbuffered
// write, so that lines of different threads never mix. A failure loses it.
void dopisz_linie(const std::string& sciezka, const std::string& line) {
  std::FILE* file = platform::open_file(utf8_path(sciezka), "ab");
  if (!file) return;
  std::setvbuf(file, nullptr, _IONBF, 0);
  const std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), file);
  std::fclose(file);
}

std::string czas_lokalny() { return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(std::time(nullptr))); }

int start_nieudany(const std::string& error) {
  _log(fmt::format("Start serwera nie powiódł się (port {}): {}", stan().PORT, error));
  error_dialog(tekst_niepowodzenia_startu());
  return 1;
}

}  // namespace

Stan& stan() {
  static Stan s;
  return s;
}

const product::Product& produkt() {
  if (!stan()._PRODUCT) throw std::runtime_error("desktop_shell.main(): brak produktu");
  return *stan()._PRODUCT;
}

std::string base_dir() {
  if (packaged_build()) return utf8_text(executable_dir());
  return KALVON_CORE_SOURCE_DIR;
}

std::string support_dir() {
  std::string dir = produkt().support_dir();
  fs::create_directories(utf8_path(dir));
  return dir;
}

std::string log_path() { return produkt().log_path(); }

std::string url() { return fmt::format("http://127.0.0.1:{}", stan().PORT); }

std::string local_version() { return stan()._VERSION; }

bool obroc_dziennik(const std::string& sciezka, std::uintmax_t maks) {
  std::error_code ec;
  const auto size = fs::file_size(utf8_path(sciezka), ec);
  if (ec || size <= maks) return false;
  fs::rename(utf8_path(sciezka), utf8_path(sciezka + ".1"), ec);
  return !ec;
}

bool ogranicz_dziennik_w_trakcie(const std::string& sciezka, std::string& poprzedni_obrot, std::uintmax_t maks) {
  if (!obroc_dziennik(sciezka, maks)) return false;
  const std::string teraz = czas_lokalny();
  const std::string limit = fmt::format("{:g} MiB", static_cast<double>(maks) / (1024 * 1024));
  // The copy just replaced held this run's records when this run made it:
  // they are gone, and whoever reads the log must learn that here.
  dopisz_linie(sciezka, poprzedni_obrot.empty()
                            ? fmt::format("Dziennik przekroczył {} w czasie pracy programu: wcześniejsze zapisy są "
                                          "w pliku {}.1.",
                                          limit, sciezka)
                            : fmt::format("Dziennik znów przekroczył {} w czasie pracy programu: zapisy od {} są w "
                                          "pliku {}.1, a wcześniejsze zapisy tej pracy programu usunięto, żeby "
                                          "dziennik nie zajął dysku.",
                                          limit, poprzedni_obrot, sciezka));
  poprzedni_obrot = teraz;
  return true;
}

void _log(const std::string& msg) {
  try {
    dopisz_linie(log_path(), std::string(przytnij_koniec(msg)));
  } catch (const std::exception&) {
    // The line is lost; logging never stops the program.
  }
}

void setup_env() {
  const auto& p = produkt();
  platform::set_env("KALVON_LAUNCHER", "1");
  const fs::path support = utf8_path(support_dir());
  if (p.env("DATA").empty()) platform::set_env(p.env_name("DATA"), utf8_text(support / "data"));
  // The working folder becomes the code folder below: a data folder given
  // relative to the folder the program was started in must keep naming it.
  const fs::path data = fs::absolute(utf8_path(p.env("DATA")));
  platform::set_env(p.env_name("DATA"), utf8_text(data));
  przenies_dawne_dane(utf8_path(base_dir()) / "data", data);
  fs::create_directories(data);
  // The flag as this start finds it decides: the data store brings it in
  // line with a change of the settings, which thus takes effect at the next
  // start.
  std::error_code ec;
  if (stan().HOST.empty()) stan().HOST = fs::exists(data / "lan_enabled", ec) ? "0.0.0.0" : "127.0.0.1";
  platform::set_env(p.env_name("HOST"), stan().HOST);
  platform::set_env(p.env_name("PORT"), std::to_string(stan().PORT));
  fs::current_path(utf8_path(base_dir()), ec);
}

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
