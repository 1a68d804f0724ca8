// A home folder and a fresh launcher state for Arkadon 2.10.0 in this test
// process, the way the launcher's unit tests start: HOME and XDG_DATA_HOME
// in a temporary folder, the product's own variables unset, so that the
// support folder, the log and the state files are the test's own.
#pragma once

#include <filesystem>
#include <string>

#include "kalvon_core/product.hpp"
#include "launcher/desktop_state.hpp"
#include "support/temp_dir.hpp"

namespace kalvon_test {

struct LauncherHome {
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().c_str()};
  ScopedEnv xdg{"XDG_DATA_HOME", (dir / "xdg").c_str()};
  ScopedEnv data{"ARKADON_DATA", nullptr};
  ScopedEnv host{"ARKADON_HOST", nullptr};
  ScopedEnv port{"ARKADON_PORT", nullptr};
  ScopedEnv no_window{"ARKADON_NO_WINDOW", nullptr};
  ScopedEnv launcher{"KALVON_LAUNCHER", nullptr};

  LauncherHome() {
    namespace shell = kalvon_core::desktop_shell;
    shell::stan() = shell::Stan{};
    shell::stan()._PRODUCT = &kalvon_core::product::ARKADON;
    shell::stan().APP_NAME = "Arkadon";
    shell::stan()._VERSION = "2.10.0";
  }

  // The product's support folder: the launcher log and its state files.
  std::filesystem::path support() const { return dir / "xdg" / "Arkadon"; }
  std::string log() const { return read_text(support() / "Arkadon.log"); }
};

}  // namespace kalvon_test
