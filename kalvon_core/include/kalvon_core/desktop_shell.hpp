// The desktop launcher: prepares the tool's folders, environment and log,
// finds a running copy of the same tool and user, runs the hosted
// application's HTTP server on a background thread and presents the
// interface in the native window or the browser. This is what a tool's
// program and its hosted application use; the launcher's parts are private
// to the library (src/launcher/).
#pragma once

#include <string>

#include "kalvon_core/product.hpp"

namespace kalvon_core::desktop_shell {

// Runs the launcher from start to exit status: 0 after a normal end or a
// hand-off to a running copy, 1 when the server cannot start or `product` is
// null.
int main(const product::Product* product, const std::string& app_module = "app.main",
         const std::string& version = "?");

// Appends `msg` (trailing white space removed) as one line to the launcher
// log in a single write. A failure loses the line and nothing else.
void _log(const std::string& msg);

}  // namespace kalvon_core::desktop_shell
