// What the native window's unit tests reach beside the public header: the
// failure counter, the toolkit chosen per system, run_window with a given
// module entry, the Dock identity with a given AppKit, and the file of the
// window's place.
#pragma once

#include <optional>
#include <string>

#include "kalvon_core/desktop_shell.hpp"
#include "okno/okno_abi.h"
#include "platform/platform.hpp"

namespace kalvon_core::desktop_shell {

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

// The window toolkit of a system: its name in log lines, the module file
// beside the program and the back end handed to it ("" for its default).
struct ZestawOkna {
  std::string nazwa;
  std::string modul;
  std::string silnik;
};
ZestawOkna zestaw_okna(System system = this_system);

// run_window with the module's entry already found; a null entry means no
// module here.
bool run_window(kalvon_okno_uruchom_fn uruchom, System system = this_system);

void set_dock_identity(System system, platform::AppKit& appkit);

// "okno-miejsce.json" in the support folder: where the window was closed.
std::string _window_place_path();
// The place saved there, sizes raised to the minimum; none when the file is
// missing or not a sound place.
std::optional<kalvon_okno_miejsce> _window_place();
// Saves the place for the next start; a failure is logged, the default used then.
void _window_place_save(const kalvon_okno_miejsce& miejsce);

// The script the about action evaluates in the page for `tekst`.
std::string skrypt_o_programie(const std::string& tekst);

}  // namespace kalvon_core::desktop_shell
