// The desktop launcher: prepares the tool's folders, environment and log,
// finds a running copy of the same tool and user, runs the hosted
// application's HTTP server on a background thread and presents the
// interface (browser mode until the native window exists).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "kalvon_core/json.hpp"
#include "kalvon_core/product.hpp"
#include "kalvon_core/system.hpp"
#include "kalvon_core/web.hpp"

namespace kalvon_core::lokalny_klient {
class Przerwanie;
}

namespace kalvon_core::desktop_shell {

// The launcher state: filled by main() on the main thread before the server
// serves requests, read by every part of the launcher.
struct Stan {
  std::string APP_NAME = "Kalvon";  // title of windows and dialogs
  int PORT = 8765;                  // port of the local server for this run
  std::string HOST;                 // address the server listens on
  product::Window WINDOW;
  std::string APP_MODULE = "app.main";
  const product::Product* _PRODUCT = nullptr;
  std::string _VERSION = "?";
};
Stan& stan();
// The product main() was given; throws std::runtime_error before that.
const product::Product& produkt();

// Size limit of the launcher log, tested at start and, in the packaged
// build, every second of the run.
inline constexpr std::uintmax_t DZIENNIK_MAKS = 5242880;  // 5 MiB
inline constexpr const char* TRASA_OKNA = "/api/okno/pokaz";

// Runs the launcher from start to exit status: 0 after a normal end or a
// hand-off to a running copy, 1 when the server cannot start or `product` is
// null.
int main(const product::Product* product, const std::string& app_module = "app.main",
         const std::string& version = "?");

// Prepares folders and environment: KALVON_LAUNCHER, the data folder (made
// absolute against the working folder, with the one-time move of the
// earlier layout), HOST from "lan_enabled", and {prefix}_HOST /
// {prefix}_PORT, then moves into the code folder. Throws
// std::filesystem::filesystem_error when the support or data folder cannot
// be created.
void setup_env();

// Copies the data folder of the earlier layout, `dawne`, to `data` (times and
// permissions kept) and renames it to "{dawne}.przeniesione", when `data`
// does not exist yet and the two differ. A failure ends the move quietly.
void przenies_dawne_dane(const std::filesystem::path& dawne, const std::filesystem::path& data);

// The code folder: the folder that holds the program's app/ and static/ in
// the packaged build, the kalvon_core folder in a run from the source tree.
std::string base_dir();
// The product's support folder, created when missing.
std::string support_dir();
// The launcher log's path (its folder is created when missing).
std::string log_path();
// "http://127.0.0.1:{PORT}", whatever address the server listens on.
std::string url();
std::string local_version();

// Renames `sciezka` to "{sciezka}.1" when it is larger than `maks` bytes;
// true when it did. Every file-system failure gives false.
bool obroc_dziennik(const std::string& sciezka, std::uintmax_t maks = DZIENNIK_MAKS);

// Bounds the launcher log `sciezka` during a run of the packaged build (its
// thread "kalvon-dziennik" calls this every second): a log grown past `maks`
// becomes "{sciezka}.1" as at start, and the fresh log begins with a line
// that says where the earlier records are. `poprzedni_obrot` holds the local
// time of this run's previous rotation (empty before the first); when there
// was one, the copy replaced held records of this run, and the line says that
// they are gone. True when it rotated.
bool ogranicz_dziennik_w_trakcie(const std::string& sciezka, std::string& poprzedni_obrot,
                                 std::uintmax_t maks = DZIENNIK_MAKS);

// Appends `msg` (trailing white space removed) as one line to the launcher
// log in a single write. A failure loses the line and nothing else.
void _log(const std::string& msg);

// Shows `msg` in a modal error dialog titled APP_NAME and returns when it is
// closed (on Linux: `msg` on standard error).
void error_dialog(const std::string& msg, System system = this_system);

// --- Texts and flags of the native dialogs, pure so that every system's
// form is tested anywhere.
inline constexpr unsigned MB_FLAGI_BLEDU = 0x50010;     // OK, error icon, foreground, topmost
inline constexpr unsigned MB_FLAGI_PRZEGLADARKI = 0x50044;  // Yes/No, info icon, foreground, topmost
// MessageBoxW's answer for Yes (IDYES, a macro of <windows.h>).
inline constexpr int MB_ODPOWIEDZ_TAK = 6;
// Backslashes doubled, then double quotes preceded by a backslash.
std::string osascript_cytat(const std::string& text);
// The `osascript -e` script of the error dialog.
std::string skrypt_okna_bledu(const std::string& msg, const std::string& title);
// The browser-mode message: address, how to stop, the data folder.
std::string komunikat_przegladarki(const std::string& app_name, const std::string& address,
                                   const std::string& data);
// The `osascript -e` script of the browser-mode dialog; line breaks become
// the two characters \n inside the script's string.
std::string skrypt_okna_przegladarki(const std::string& app_name, const std::string& address,
                                     const std::string& data);
// The text of the browser-mode box on Windows.
std::string tekst_okna_przegladarki_windows(const std::string& message);

// --- Health probe and the local HTTP client.

// True when `answer` is this account's health answer: a non-empty object
// whose "konto" is absent or equal to znak_konta().
bool odpowiedz_tego_konta(const std::optional<json>& answer);

// GET {url()}/api/health, all of it (connecting, sending, reading) within
// `timeout`; the answer when it is a JSON object, nothing on every failure (a
// PORT outside 1…65535 included). Never throws.
std::optional<json> alive(std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));

// --- Port choice: a copy of this tool for this user that already answers,
// the default port, or a substitute among the next `zakres` ports.

struct WyborPortu {
  int port = 0;
  bool dziala = false;   // a copy of this tool for this user answers on `port`
  bool zapisz = false;   // `port` goes to the port file
  bool operator==(const WyborPortu&) const = default;
};

// The decision alone, without input or output of its own: `zyje(p)` is the
// liveness test (true when this tool for this user answers on p), `zajety(p)`
// the bind test (true when the server could not take p).
WyborPortu wybierz_port(int domyslny, bool jawny, std::optional<int> zapisany,
                        const std::function<bool(int)>& zyje, const std::function<bool(int)>& zajety,
                        int zakres = 20);

// --- The show-window slot: empty in browser mode; the native window fills it
// once with a function (callable from server threads) that brings it forward.
void ustaw_pokaz_okno(std::function<void()> pokaz);

// Puts POST TRASA_OKNA at the front of `app`'s route table: 403 for a
// non-local caller, 409 {"ok": false, "powod": "brak okna"} with an empty
// slot, 409 when the slot's function throws (logged), else 200 {"ok": true}.
void dodaj_trase_okna(web::App& app);

// Runs the hosted application's HTTP server on the thread "kalvon-server".
class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads APP_MODULE, adds the window route, binds HOST:PORT on the calling
  // thread, serves on the thread "kalvon-server" and waits (at most 240
  // passes) for this account's health answer. False on any failure, with the
  // cause in error() when there was one (a port that cannot be bound: the
  // system's reason); a PORT outside 1…65535 fails before anything is loaded.
  bool start();
  // Sets the stop flag and waits for the thread at most `limit`; a thread
  // that does not end in time is left behind. True when it ended.
  bool stop(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True while the server thread runs.
  bool thread_alive() const;
  // The failure that ended the start or the server's run, if any.
  std::exception_ptr error() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// --- The desktop bridge: what the page in the native window can ask of the
// system (save and open dialogs, the browser, the file manager).

// The kinds of file dialog.
enum class RodzajOkna { SAVE, OPEN, FOLDER };
// "SAVE", "OPEN" or "FOLDER" as the dialog kind; std::invalid_argument for
// any other name.
RodzajOkna _dialog_kind(const std::string& kind);

// What the bridge asks of the window: one file dialog.
struct ProsbaOkna {
  RodzajOkna rodzaj = RodzajOkna::SAVE;
  std::string nazwa;                // suggested file name (save dialogs)
  std::string folder;               // start folder; empty: the toolkit's choice
  std::vector<std::string> filtry;  // file-type filters, handed on unchanged
  bool wiele = false;               // open dialogs: several files
};
// A dialog's answer: nothing when cancelled, else one path or a list.
using WynikOkna = std::variant<std::monostate, std::string, std::vector<std::string>>;

// The window as the bridge sees it. The native window implements it; its
// dialogs run on the GUI thread, while the caller (a bridge worker) waits.
class OknoDialogow {
 public:
  virtual ~OknoDialogow() = default;
  virtual WynikOkna create_file_dialog(const ProsbaOkna& prosba) = 0;
};

// A bridge failure told to the page: what() is exactly one Polish sentence.
class BladMostu : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bridge object handed to the page. Methods that open a dialog answer as
// if cancelled until the window reference is set.
class Api {
 public:
  Api();
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // The window the dialogs belong to; set once by the native window before
  // its GUI loop starts, never changed afterwards.
  OknoDialogow* _window = nullptr;

  // version, data_dir, platform, desktop, product, name, in this order.
  json app_info() const;
  // Opens `target` (a server path gets the own address in front) in the
  // browser. Always true.
  bool open_external(const std::string& target) const;
  // Copies output/`name` (backups/`name` for kind "backups") to a place
  // chosen in a save dialog; the destination, or nothing.
  std::optional<std::string> save_output(const std::string& name, const std::string& kind = "output") const;
  // Streams the own server's answer for `href` to a place chosen in a save
  // dialog; the destination, or nothing. The body is fetched while the
  // dialog is open, and a file chosen for replacing changes only when the
  // whole new one is there (so does save_output's).
  std::optional<std::string> save_url(const json& href) const;
  // Shows the folder `path` (the output folder when empty) in the file
  // manager; false when that could not be started.
  bool reveal(const std::string& path = "") const;
  std::optional<std::string> pick_folder() const;
  std::optional<std::string> pick_file(const json& patterns = nullptr) const;
  std::vector<std::string> pick_files(const json& patterns = nullptr) const;
  std::optional<std::string> save_path(const std::string& filename = "wynik.pdf") const;

  // Cuts off every save_url that waits on the server, and every later one,
  // leaving no partial file: the window is closing.
  void przerwij_pobierania();

 private:
  std::unique_ptr<lokalny_klient::Przerwanie> przerwanie_;
};

// The page's way in: calls `method` of `api` with the JSON array `args`.
// A result, or the one Polish sentence the page shows. Wrong methods and
// arguments are Polish sentences too; an unforeseen failure gets a general
// sentence and its technical text goes to the launcher log. Never throws.
struct WynikMostu {
  bool ok = false;
  json wartosc;          // the method's result when ok
  std::string komunikat; // the Polish sentence otherwise
};
WynikMostu wywolaj(const Api& api, const std::string& method, const json& args);

// The failure's kind and message, for log lines.
std::string opisz_blad(std::exception_ptr failure);

// Browser mode: opens url() in the browser and, with an own server, keeps the
// program alive until the user stops it or the server thread ends.
void run_browser_fallback(Server* server, System system = this_system);

// --- The native window, its failure counter and the hand-off to a running
// copy of the tool.

// The native window as other threads drive it: every call runs on the GUI
// thread and waits for it; each throws std::runtime_error once the window is
// gone.
class OknoNatywne : public OknoDialogow {
 public:
  virtual void restore() = 0;
  virtual void show() = 0;
  virtual void keep_on_top(bool on) = 0;
  virtual void evaluate_js(const std::string& script) = 0;
};

// Shows the native window on url() and returns when it has been closed: true
// after an orderly close, false when no native window can run here (no
// module, toolkit or display: nothing created, the counter untouched) or the
// toolkit failed to start (logged, counter deleted).
bool run_window();

// Fills the show-window slot with a function that restores and shows `win`
// and keeps it on top for 0.2 seconds (a failure of that last step ignored).
void _ustaw_pokazywanie(std::shared_ptr<OknoNatywne> win);

// The best icon file of the tool: ".icns" files of ".app" bundles in the
// program folder (both in name order), then static/img/app-icon.png, then
// static/img/favicon.png; the empty text when none exists.
std::string icon_path();

// On macOS gives the running program the tool's name and icon in the Dock and
// the menu bar, each step's failure ignored; elsewhere does nothing.
void set_dock_identity(System system = this_system);

// Asks the copy on the current port to bring its window forward (POST
// TRASA_OKNA); true only when it answers {"ok": true} within `timeout`.
bool popros_o_okno(std::chrono::milliseconds timeout = std::chrono::seconds(3));

// The hand-off of a second start to the running copy of the same version:
// unless {prefix}_NO_WINDOW is "1", asks it to show its window and, when it
// did, logs that and returns true (the program then ends with status 0).
bool przekaz_dzialajacej_kopii();

// Presents the interface: browser mode when {prefix}_NO_WINDOW is "1" or the
// window failed _WINDOW_FAILS_MAX times in a row (logged with the counter's
// path), else the native window, falling back to browser mode when it cannot
// run. `server` is the own server, or null for a running copy's.
void przedstaw_interfejs(Server* server);

// The about action: name, version, data folder and log shown by the page's
// KV.info, or written to its console; a failure is ignored.
void o_programie(OknoNatywne& win);

}  // namespace kalvon_core::desktop_shell
