// The native window, its failure counter and the hand-off to a running copy
// of the tool: what the launcher's main sequence calls to present the
// interface, and what the window's unit tests reach (the counter, the
// toolkit chosen per system, run_window with a given module entry, the Dock
// identity with a given AppKit, and the file of the window's place).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "kalvon_core/system.hpp"
#include "launcher/desktop_bridge.hpp"
#include "launcher/desktop_server.hpp"
#include "okno/okno_abi.h"
#include "platform/platform.hpp"

namespace kalvon_core::desktop_shell {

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

// run_window with the module's entry already found; a null entry means no
// module here.
bool run_window(kalvon_okno_uruchom_fn uruchom, System system = this_system);

// Fills the show-window slot with a function that restores and shows `win`
// and keeps it on top for 0.2 seconds (a failure of that last step ignored).
void _ustaw_pokazywanie(std::shared_ptr<OknoNatywne> win);

// The window toolkit of a system: its name in log lines, the module file
// beside the program and the back end handed to it ("" for its default).
struct ZestawOkna {
  std::string nazwa;
  std::string modul;
  std::string silnik;
};
ZestawOkna zestaw_okna(System system = this_system);

// --- The failure counter

// Abnormal ends of the native window in a row after which the launcher goes
// straight to browser mode.
inline constexpr int _WINDOW_FAILS_MAX = 2;

// "okno-natywne.stan" in the support folder.
std::string _window_flag_path();
// The count of abnormal ends written by this version; 0 when the file is
// missing or unreadable, has no "|", another version, or no whole number.
int _window_fails();
// Writes "{version}|{ile}" to the counter file; a failure is ignored.
void _window_fail_bump(int ile);
// Deletes the counter file; a failure (a missing file too) is ignored.
void _window_fail_clear();

// --- The window's place

// "okno-miejsce.json" in the support folder: where the window was closed.
std::string _window_place_path();
// The place saved there, sizes raised to the minimum; none when the file is
// missing or not a sound place.
std::optional<kalvon_okno_miejsce> _window_place();
// Saves the place for the next start; a failure is logged, the default used then.
void _window_place_save(const kalvon_okno_miejsce& miejsce);

// --- Icon and Dock

// The best icon file of the tool: ".icns" files of ".app" bundles in the
// program folder (both in name order), then static/img/app-icon.png, then
// static/img/favicon.png; the empty text when none exists.
std::string icon_path();

// On macOS gives the running program the tool's name and icon in the Dock and
// the menu bar, each step's failure ignored; elsewhere does nothing.
void set_dock_identity(System system = this_system);
void set_dock_identity(System system, platform::AppKit& appkit);

// --- The about action

// The about action: name, version, data folder and log shown by the page's
// KV.info, or written to its console; a failure is ignored.
void o_programie(OknoNatywne& win);
// The script the about action evaluates in the page for `tekst`.
std::string skrypt_o_programie(const std::string& tekst);

// --- The hand-off and the choice of interface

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

}  // namespace kalvon_core::desktop_shell
