// A windowed program, as arkadon.exe is, that sends its standard streams
// into the log named by its argument the way the launcher does, writes
// through every kind of stream, bounds the log as the packaged build does
// during a run (renaming it aside while the streams are open) and writes
// again. platform_windows_test starts it without standard handles, as a
// shortcut starts a windowed program. Exit status 0 when every step worked.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "kalvon_core/utf8_paths.hpp"
#include "launcher/desktop_state.hpp"
#include "platform/platform.hpp"

namespace {

void napisz_wszedzie(const std::string& kiedy) {
  std::printf("printf %s\n", kiedy.c_str());
  std::fprintf(stderr, "fprintf stderr %s\n", kiedy.c_str());
  std::cout << "cout " << kiedy << std::endl;
  std::cerr << "cerr " << kiedy << std::endl;
  const std::string linia = "WriteFile " + kiedy + "\n";
  DWORD zapisane = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), linia.data(), static_cast<DWORD>(linia.size()), &zapisane, nullptr);
}

}  // namespace

int main() {
  // The path in UTF-16, as the command line holds it.
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc != 2) return 1;
  const std::filesystem::path log(argv[1]);
  LocalFree(argv);
  if (!kalvon_core::platform::redirect_std_streams(log)) return 2;
  napisz_wszedzie("przed");
  std::string poprzedni;
  if (!kalvon_core::desktop_shell::ogranicz_dziennik_w_trakcie(kalvon_core::utf8_text(log), poprzedni, 1)) return 3;
  if (!kalvon_core::platform::redirect_std_streams(log)) return 4;
  napisz_wszedzie("po");
  return 0;
}
