// The launcher's own dialogs (the error dialog, the browser-mode box) and
// browser mode, the way the interface is shown without the native window.
#pragma once

#include <string>

#include "kalvon_core/system.hpp"
#include "launcher/desktop_server.hpp"

namespace kalvon_core::desktop_shell {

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

// Browser mode: opens url() in the browser and, with an own server, keeps the
// program alive until the user stops it or the server thread ends.
void run_browser_fallback(Server* server, System system = this_system);

}  // namespace kalvon_core::desktop_shell
