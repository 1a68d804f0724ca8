// What the native window needs around it, apart from its run: the counter of
// its abnormal ends, kept across starts so that a window that keeps failing
// gives way to browser mode; the tool's icon file; and on macOS the name and
// icon in the Dock and the menu bar.
#include "launcher/desktop_window.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "kalvon_core/utf8_paths.hpp"
#include "launcher/desktop_state.hpp"
#include "tekst.hpp"

namespace fs = std::filesystem;

namespace kalvon_core::desktop_shell {

// --- The failure counter

std::string _window_flag_path() { return utf8_text(utf8_path(support_dir()) / "okno-natywne.stan"); }

int _window_fails() {
  try {
    std::ifstream in(utf8_path(_window_flag_path()), std::ios::binary);
    if (!in) return 0;
    std::stringstream tresc;
    tresc << in.rdbuf();
    const std::string text(przytnij(tresc.str()));
    const auto kreska = text.find('|');
    if (kreska == std::string::npos || text.substr(0, kreska) != local_version()) return 0;
    const std::string liczba = text.substr(kreska + 1);
    int ile = 0;
    const auto [koniec, blad] = std::from_chars(liczba.data(), liczba.data() + liczba.size(), ile);
    if (blad != std::errc() || koniec != liczba.data() + liczba.size() || liczba.empty()) return 0;
    return ile;
  } catch (const std::exception&) {
    return 0;
  }
}

void _window_fail_bump(int ile) {
  try {
    zapisz_plik_stanu(_window_flag_path(), local_version() + '|' + std::to_string(ile));
  } catch (const std::exception&) {
    // Without the counter the window is simply tried again next time.
  }
}

void _window_fail_clear() { usun_plik_stanu(_window_flag_path()); }

// --- Icon and Dock

std::string icon_path() {
  fs::path root = utf8_path(product::app_root());
  if (root.empty()) root = utf8_path(base_dir()).parent_path();
  std::vector<fs::path> kandydaci;
  std::error_code ec;
  try {
    std::vector<fs::path> pakiety;
    for (const auto& e : fs::directory_iterator(root)) {
      if (e.path().extension() == ".app" && fs::is_directory(e.path() / "Contents" / "Resources", ec))
        pakiety.push_back(e.path());
    }
    std::sort(pakiety.begin(), pakiety.end());
    for (const auto& pakiet : pakiety) {
      std::vector<fs::path> ikony;
      for (const auto& e : fs::directory_iterator(pakiet / "Contents" / "Resources"))
        if (e.path().extension() == ".icns") ikony.push_back(e.path());
      std::sort(ikony.begin(), ikony.end());
      kandydaci.insert(kandydaci.end(), ikony.begin(), ikony.end());
    }
  } catch (const fs::filesystem_error&) {
    // A folder that cannot be listed ends the search of bundles there.
  }
  kandydaci.push_back(root / "static" / "img" / "app-icon.png");
  kandydaci.push_back(root / "static" / "img" / "favicon.png");
  for (const auto& k : kandydaci)
    if (fs::is_regular_file(k, ec)) return utf8_text(k);
  return "";
}

void set_dock_identity(System system, platform::AppKit& appkit) {
  if (system != System::MacOS || !appkit.load()) return;
  try {
    void* slownik = appkit.localized_info_dictionary();
    if (!slownik) slownik = appkit.info_dictionary();
    if (slownik) {
      appkit.set_value(slownik, "CFBundleName", stan().APP_NAME);
      appkit.set_value(slownik, "CFBundleDisplayName", stan().APP_NAME);
    }
  } catch (const std::exception&) {
    // The Dock keeps the runtime's name.
  }
  try {
    const std::string ikona = icon_path();
    if (ikona.empty()) return;
    if (void* obraz = appkit.image_by_referencing_file(ikona)) appkit.set_application_icon_image(obraz);
  } catch (const std::exception&) {
    // The Dock keeps the runtime's icon.
  }
}

void set_dock_identity(System system) { set_dock_identity(system, platform::appkit()); }

}  // namespace kalvon_core::desktop_shell
