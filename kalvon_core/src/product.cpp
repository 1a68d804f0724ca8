// The family's product records, the current product and the account sign.
#include "kalvon_core/product.hpp"

#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "kalvon_core/utf8_paths.hpp"
#include "platform/platform.hpp"
#include "sha256.hpp"
#include "tekst.hpp"

namespace fs = std::filesystem;

namespace kalvon_core {

// Holds the four fixed product records and one process-wide current product, with its version and
// application root, which configure sets. Each product's settings come from environment variables
// named after its prefix, such as ARKADON_PORT, and otherwise from defaults and per-system
// folders. configure must run before current(), which throws until then. configure also writes the
// chosen data folder into the environment, so every later reading of the DATA variable gives the
// same answer. The account sign is a short hex hash of the login and home folder.
bool packaged_build() { return KALVON_PACKAGED; }

std::filesystem::path executable_dir() { return platform::executable_dir(); }

std::string system_name() { return platform::system_name(); }

}  // namespace kalvon_core

namespace kalvon_core::product {
namespace {

std::optional<std::string> getenv_text(const std::string& name) { return platform::get_env(name); }

std::string home() { return platform::home_dir(); }

// Until configure runs, product stays null and version reads "0.0.0".
struct CurrentState {
  const Product* product = nullptr;
  std::string version = "0.0.0";
  std::string app_root;
};

// A function-local static, built on first use and shared by every caller.
CurrentState& state() {
  static CurrentState s;
  return s;
}

}  // namespace

const Product ARKADON{"arkadon", "Kalvon Arkadon", "Arkadon", "ARKADON", 8765,
                      "pl.kalvon.arkadon", "arkadon.sqlite", {}};
const Product WEKTRON{"wektron", "Kalvon Wektron", "Wektron", "WEKTRON", 8766,
                      "pl.kalvon.wektron", "wektron.sqlite", {}};
const Product ZENDRIK{"zendrik", "Kalvon Zendrik", "Zendrik", "ZENDRIK", 8767,
                      "pl.kalvon.zendrik", "zendrik.sqlite", {}};
const Product KALVON_PDF{"pdf", "Kalvon PDF", "Kalvon PDF", "KALVONPDF", 8768,
                         "pl.kalvon.pdf", "kalvon-pdf.sqlite", {}};

const std::map<std::string, const Product*, std::less<>> PRODUCTS{
    {"arkadon", &ARKADON}, {"wektron", &WEKTRON}, {"zendrik", &ZENDRIK}, {"pdf", &KALVON_PDF}};

// The fallback applies only when the variable is unset; a variable set to empty text returns empty
// text.
std::string Product::env(std::string_view suffix, std::string_view fallback) const {
  return getenv_text(env_name(suffix)).value_or(std::string(fallback));
}

// For example, prefix "ARKADON" and suffix "PORT" give "ARKADON_PORT".
std::string Product::env_name(std::string_view suffix) const {
  return fmt::format("{}_{}", env_prefix, suffix);
}

std::string Product::support_dir(System system) const {
  switch (system) {
    case System::MacOS:
      return utf8_text(utf8_path(home()) / "Library" / "Application Support" / utf8_path(short_name));
    case System::Windows:
      // With APPDATA unset, the folder goes directly under the home folder.
      return utf8_text(utf8_path(getenv_text("APPDATA").value_or(home())) / utf8_path(short_name));
    case System::Other:
      break;
  }
  // An empty or relative value would put the data into whatever folder the
  // program was started from; the desktop's own rule ignores such values.
  auto xdg = getenv_text("XDG_DATA_HOME");
  const bool usable = xdg && utf8_path(*xdg).is_absolute();
  fs::path base = usable ? utf8_path(*xdg) : utf8_path(home()) / ".local" / "share";
  return utf8_text(base / utf8_path(short_name));
}

std::string Product::data_dir(System system) const {
  // An empty DATA value counts as unset and falls through to the support folder.
  std::string from_env = env("DATA");
  if (!from_env.empty()) return from_env;
  return utf8_text(utf8_path(support_dir(system)) / "data");
}

int Product::port() const {
  auto value = getenv_text(env_name("PORT"));
  if (!value) return default_port;
  // After przytnij, a value with one leading sign and only digits is parsed: "+8080" gives 8080,
  // while "", "+", "80a" or "8 0" give the default port.
  const std::string digits(przytnij(*value));
  if (digits.empty()) return default_port;
  std::size_t pos = 0;
  if (digits[0] == '+' || digits[0] == '-') pos = 1;
  if (pos == digits.size() || digits.find_first_not_of("0123456789", pos) != std::string::npos)
    return default_port;
  try {
    // stoi throws out_of_range for values beyond int, such as "99999999999", which also fall back
    // to the default.
    return std::stoi(digits);
  } catch (const std::out_of_range&) {
    return default_port;
  }
}

std::string Product::host() const { return env("HOST", "127.0.0.1"); }

std::string Product::log_file(System system) const {
  // On macOS the log goes under Library/Logs; elsewhere it sits in the support folder, e.g.
  // arkadon.log.
  const fs::path path = system == System::MacOS
                            ? utf8_path(home()) / "Library" / "Logs" / utf8_path(short_name + ".log")
                            : utf8_path(support_dir(system)) / utf8_path(short_name + ".log");
  return utf8_text(path);
}

std::string Product::log_path(System system) const {
  std::string path = log_file(system);
  // Creating the parent folder can throw filesystem_error.
  fs::create_directories(utf8_path(path).parent_path());
  return path;
}

const Product& configure(const Product& product, std::string version, const std::string& app_root) {
  CurrentState& s = state();
  s.product = &product;
  s.version = std::move(version);
  s.app_root = utf8_text(fs::absolute(utf8_path(app_root)).lexically_normal());
  // A DATA value already set by the caller is left untouched. Otherwise a launcher run or packaged
  // build uses the per-user data folder, and a run from the source tree uses app_root/data.
  if (product.env("DATA").empty()) {
    const bool under_launcher = getenv_text("KALVON_LAUNCHER") == "1";
    std::string data = under_launcher || packaged_build()
                           ? product.data_dir()
                           : utf8_text(utf8_path(s.app_root) / "data");
    // Once this is set, data_dir() returns this value from then on.
    platform::set_env(product.env_name("DATA"), data);
  }
  return product;
}

bool configured() { return state().product != nullptr; }

const Product& current() {
  if (!state().product)
    throw std::runtime_error(
        "kalvon_core.product.configure() nie zostało wywołane – program musi wskazać produkt na starcie");
  return *state().product;
}

std::string version() { return state().version; }

std::string app_root() { return state().app_root; }

// Joins login and home as "login|home", hashes the text with SHA-256, and keeps the first 6 bytes
// as 12 lowercase hex digits.
std::string znak_konta_dla(std::string_view login, std::string_view home_folder) {
  const std::string text = fmt::format("{}|{}", login, home_folder);
  const auto digest = sha256(text);
  std::string hex;
  for (int i = 0; i < 6; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string znak_konta() { return znak_konta_dla(platform::login_name(), home()); }

}  // namespace kalvon_core::product
