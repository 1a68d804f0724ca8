// Arkadon's hosted application, the module "app.main".
#pragma once

#include <string>

namespace arkadon::app {

// This build's version; the health answer and the launcher compare it.
inline constexpr const char* VERSION = "2.10.0";

// Registers the application under the module name "app.main", so that the
// launcher can load it by that name.
void zarejestruj();

}  // namespace arkadon::app
