// What the bridge's unit tests and the window reach beside the public header:
// the Downloads-folder rule, and the Polish sentences for a failed download
// and a failed write.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace kalvon_core::desktop_shell {

// The folder every save dialog opens in: the user's Downloads folder when it
// exists, else "" for the toolkit's choice.
std::string folder_pobranych();

// Removes the downloads that a killed program left half-saved in the
// support folder's "pobierane". Failures are ignored.
void usun_porzucone_pobrania();

// The Polish sentence for an error answer of the own server: its non-blank
// `detail`, else a general one.
std::string _tresc_bledu_http(std::string_view body);
// The Polish sentence for an operating-system failure met while writing the
// destination `dst`.
std::string _blad_zapisu(const std::exception& e, const std::string& dst);

}  // namespace kalvon_core::desktop_shell
