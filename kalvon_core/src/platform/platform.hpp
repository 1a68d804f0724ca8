// The operating-system facilities the core library calls, behind one small
// interface with one implementation per system, chosen by CMake:
// platform_posix.cpp with platform_linux.cpp or platform_macos.cpp, and
// platform_windows.cpp. Tests put a recording fake in place of the real one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kalvon_core::platform {

class Platform {
 public:
  virtual ~Platform() = default;
  // Opens `url` in the system's default browser without waiting for it;
  // false when the opener could not be started.
  virtual bool open_in_browser(const std::string& url) = 0;
  // Runs the program argv[0] with its arguments (never through a shell),
  // waits for it and returns what it wrote to standard output; nothing when
  // it could not be started or ended with a non-zero status.
  virtual std::optional<std::string> run(const std::vector<std::string>& argv) = 0;
  // Windows' MessageBoxW without an owner window; returns its result, 0 when
  // no box could be shown.
  virtual int message_box(const std::string& text, const std::string& caption, unsigned flags) = 0;
};

// The platform in use: the real one unless a test replaced it.
Platform& current();
// Puts `fake` in place of the real platform; nullptr restores the real one.
void replace(Platform* fake);

// The login name of the effective user as the system reports it, empty when
// it cannot be read.
std::string login_name();
// The user's home folder (the expansion of "~").
std::string home_dir();
// Names the calling thread, for debuggers and process listings.
void name_this_thread(const std::string& name);
// Sets an environment variable of this process.
void set_env(const std::string& name, const std::string& value);
// The folder that holds the running program.
std::filesystem::path executable_dir();
// True when an IPv4 TCP socket can be bound to address:port right now, as
// the server's listening socket would be (SO_REUSEADDR, on Windows
// SO_EXCLUSIVEADDRUSE). Never listens; the socket is closed before return.
bool can_bind(const std::string& address, int port);
// True when the process has a usable standard output stream.
bool has_stdout();
// Makes the file `path` (opened for appending) the process's standard output
// and standard error; false, with the streams unchanged, when it cannot.
bool redirect_std_streams(const std::filesystem::path& path);

// The entry `symbol` of the module `file` in the program's folder, loaded for
// the rest of the process; nullptr when the module, or a library it needs,
// cannot be loaded.
void* load_module_entry(const std::string& file, const char* symbol);

// The steps of the program's Dock identity that need macOS's AppKit. Objects
// are the system's own, passed through as opaque pointers; a step that fails
// throws std::runtime_error.
class AppKit {
 public:
  virtual ~AppKit() = default;
  // False when AppKit cannot be loaded.
  virtual bool load() = 0;
  // The main bundle's localizedInfoDictionary, or nullptr.
  virtual void* localized_info_dictionary() = 0;
  // The main bundle's infoDictionary, or nullptr.
  virtual void* info_dictionary() = 0;
  virtual void set_value(void* dictionary, const std::string& key, const std::string& value) = 0;
  // An NSImage made with initByReferencingFile:, or nullptr.
  virtual void* image_by_referencing_file(const std::string& path) = 0;
  // NSApplication sharedApplication's setApplicationIconImage:.
  virtual void set_application_icon_image(void* image) = 0;
};
// AppKit on macOS; elsewhere an AppKit that cannot be loaded.
AppKit& appkit();

}  // namespace kalvon_core::platform
