// The registry through which the launcher loads a tool's hosted application
// by its module name ("app.main").
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kalvon_core/web.hpp"

namespace kalvon_core::hosted_app {

// A loader runs the application's start-up (product, database, handlers,
// routes, mount) and returns the application object; it may throw.
using Loader = std::function<std::shared_ptr<web::App>()>;

// Makes `loader` the application of module `module`, replacing an earlier one.
void zarejestruj(const std::string& module, Loader loader);

// Loads the application of `module` on the calling thread. Throws
// std::runtime_error when no application is registered under that name, and
// passes on whatever the application's start-up throws.
std::shared_ptr<web::App> zaladuj(const std::string& module);

}  // namespace kalvon_core::hosted_app
