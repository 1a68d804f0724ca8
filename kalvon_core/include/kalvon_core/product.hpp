// The identity of the family's tools: names, environment variables, per-user
// folders and ports, the current product of this process and the account
// sign that tells the system's users apart.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kalvon_core/system.hpp"

namespace kalvon_core::product {

// Geometry of the native window, in pixels.
struct Window {
  int width = 1500;
  int height = 950;
  std::pair<int, int> min_size{1100, 700};
};

// The immutable record of one tool. `short` is a C++ keyword, hence
// `short_name` for the tool's short name.
struct Product {
  std::string slug;
  std::string name;
  std::string short_name;
  std::string env_prefix;
  int default_port = 0;
  std::string bundle_id;
  std::string db_name;
  Window window;

  // The value of {env_prefix}_{suffix}, or `fallback` when the variable does
  // not exist (an existing empty variable gives the empty text).
  std::string env(std::string_view suffix, std::string_view fallback = "") const;
  // "{env_prefix}_{suffix}".
  std::string env_name(std::string_view suffix) const;
  // The tool's per-user support folder. Creates nothing.
  std::string support_dir(System system = this_system) const;
  // {env_prefix}_DATA when set and not empty, else the support folder's
  // "data". Creates nothing.
  std::string data_dir(System system = this_system) const;
  // {env_prefix}_PORT read as a decimal integer (white space around it
  // allowed), else `default_port`.
  int port() const;
  // {env_prefix}_HOST when it exists, else "127.0.0.1".
  std::string host() const;
  // The launcher log's path; creates the folder that holds it on every call
  // and throws std::filesystem::filesystem_error when that fails.
  std::string log_path(System system = this_system) const;
  // The same path, without creating anything.
  std::string log_file(System system = this_system) const;
};

extern const Product ARKADON;
extern const Product WEKTRON;
extern const Product ZENDRIK;
extern const Product KALVON_PDF;

// Slug → record for the four tools.
extern const std::map<std::string, const Product*, std::less<>> PRODUCTS;

// Makes `product` the current product, remembers the version and the program
// folder (made absolute) and fills {env_prefix}_DATA when it is missing or
// empty: with the support folder's "data" under the launcher or in the
// packaged build, else with the program folder's "data". Returns the product.
const Product& configure(const Product& product, std::string version, const std::string& app_root);
bool configured();
// The current product; throws std::runtime_error before configure().
const Product& current();
// The version given to configure(), "0.0.0" before.
std::string version();
// The absolute program folder given to configure(), empty before.
std::string app_root();

// 12 lowercase hex digits of SHA-256 over "{login name}|{home folder}": the
// same for every process of one system user, naming nobody.
std::string znak_konta();
// The rule behind znak_konta(), for a given login name and home folder.
std::string znak_konta_dla(std::string_view login, std::string_view home);

}  // namespace kalvon_core::product
