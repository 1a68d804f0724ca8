// The name → loader registry of hosted applications.
#include "kalvon_core/hosted_app.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

namespace kalvon_core::hosted_app {
namespace {

// Guards the map; zaladuj holds it only while copying a loader, so the loader runs unlocked.
std::mutex registry_mutex;

// A function-local static, so the map exists on first use, whatever order static initialisation
// takes.
std::map<std::string, Loader>& registry() {
  static std::map<std::string, Loader> loaders;
  return loaders;
}

}  // namespace

void zarejestruj(const std::string& module, Loader loader) {
  std::lock_guard lock(registry_mutex);
  // A name registered again replaces its earlier loader.
  registry()[module] = std::move(loader);
}

std::shared_ptr<web::App> zaladuj(const std::string& module) {
  Loader loader;
  {
    std::lock_guard lock(registry_mutex);
    auto it = registry().find(module);
    if (it == registry().end())
      throw std::runtime_error(fmt::format("nie ma aplikacji o nazwie modułu \"{}\"", module));
    loader = it->second;
  }
  auto app = loader();
  // A loader returning null fails here rather than passing null on.
  if (!app) throw std::runtime_error(fmt::format("aplikacja \"{}\" nie zwróciła obiektu app", module));
  return app;
}

}  // namespace kalvon_core::hosted_app
