// Arkadon's hosted application, the module "app.main".
#pragma once

#include <string>

#include "wersja.hpp"

namespace arkadon::app {

// Registers the application under the module name "app.main", so that the
// launcher can load it by that name.
void zarejestruj();

}  // namespace arkadon::app
