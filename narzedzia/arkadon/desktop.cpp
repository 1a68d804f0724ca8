// Arkadon's desktop program: makes the hosted application known under its
// module name and hands over to the launcher.
#include <cstdlib>

#include "app/app.hpp"
#include "kalvon_core/desktop_shell.hpp"
#include "kalvon_core/product.hpp"

int main() {
  arkadon::app::zarejestruj();
  return kalvon_core::desktop_shell::main(&kalvon_core::product::ARKADON, "app.main",
                                          arkadon::app::VERSION);
}
