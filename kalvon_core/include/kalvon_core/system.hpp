// The operating systems whose rules the core library knows. Functions whose
// behaviour differs by system take a System, defaulted to the build's own,
// so that every system's rules can be exercised on any machine.
#pragma once

#include <filesystem>
#include <string>

namespace kalvon_core {

enum class System { MacOS, Windows, Other };

#if defined(__APPLE__)
inline constexpr System this_system = System::MacOS;
#elif defined(_WIN32)
inline constexpr System this_system = System::Windows;
#else
inline constexpr System this_system = System::Other;
#endif

// True when this is the self-contained package shipped to users rather than
// a run from the source tree.
bool packaged_build();

// The folder that holds the running program.
std::filesystem::path executable_dir();

// The running system's name for people (a support package states it):
// "macOS", "Windows", on Linux the distribution's own (PRETTY_NAME of
// /etc/os-release), "inny system" when it names none.
std::string system_name();

}  // namespace kalvon_core
