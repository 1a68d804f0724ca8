// The operating-system facilities the core library calls, behind one small
// interface with one implementation per system, chosen by CMake:
// platform_posix.cpp with platform_linux.cpp or platform_macos.cpp, and
// platform_windows.cpp; platform_common.cpp holds what all of them share.
// Tests put a recording fake in place of the real one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <string>
#include <string_view>
#include <vector>

#include "kalvon_core/system.hpp"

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
  // Starts the program argv[0] with its arguments (never through a shell)
  // and does not wait for it; false when it could not be started.
  virtual bool start(const std::vector<std::string>& argv) = 0;
  // Windows' MessageBoxW without an owner window; returns its result, 0 when
  // no box could be shown.
  virtual int message_box(const std::string& text, const std::string& caption, unsigned flags) = 0;
  // The Windows shell's default action on `target` (a folder opens in
  // Explorer); false when it failed, and always on other systems.
  virtual bool shell_open(const std::string& target) = 0;

  // Shows `folder` in the file manager of `system` without waiting for it:
  // `open -R` on macOS, which shows the item and starts nothing (plain
  // `open` would launch an application bundle, which is a folder too); the
  // shell's default action on Windows, never on a network or device path;
  // xdg-open elsewhere. False when it was refused or could not be started.
  bool show_folder(const std::string& folder, System system = this_system);
};

// True for a Windows path that leaves the local disks: a network share
// ("\\host\share", "//host/share") or a device or object path ("\\?\",
// "\\.\", "\??\"). Merely testing such a path reaches that host or device.
bool network_or_device_path(std::string_view path);

// The platform in use: the real one unless a test replaced it.
Platform& current();
// Puts `fake` in place of the real platform; nullptr restores the real one.
void replace(Platform* fake);

// The login name of the effective user as the system reports it, empty when
// it cannot be read.
std::string login_name();
// The operating system's identifier for the page: "darwin", "win32",
// "linux" and the like.
std::string system_id();
// The system's name for people (kalvon_core::system_name).
std::string system_name();
// The user's home folder (the expansion of "~").
std::string home_dir();
// Gives the memory the allocator holds free back to the system, after a
// burst of work whose threads have ended.
void return_free_memory();
// Keeps the allocator from holding on to the memory of a burst: large blocks
// come straight from the system and go back when freed, and each thread's
// heap keeps little free memory at its top. (glibc raises both limits after
// the first large block it frees, and then keeps megabytes per thread.)
void keep_allocator_small();
// Names the calling thread, for debuggers and process listings.
void name_this_thread(const std::string& name);
// The value of an environment variable of this process as UTF-8 text;
// nothing when it is not set. (On Windows the narrow getenv gives the ANSI
// code page, which garbles a Polish user's folders.)
std::optional<std::string> get_env(const std::string& name);
// Sets an environment variable of this process.
void set_env(const std::string& name, const std::string& value);
// The folder that holds the running program.
std::filesystem::path executable_dir();
// The IPv4 address, as numeric text, that a server told to listen on `host`
// binds: the first answer of the system's resolver for a passive IPv4
// stream socket ("localhost" gives "127.0.0.1", "0.0.0.0" stays); nothing
// when `host` cannot be resolved. The bind test and the server both go by
// it, so that they never disagree about a name.
std::optional<std::string> resolve_listen_address(const std::string& host);
// True when an IPv4 TCP socket can be bound to address:port right now, as
// the server's listening socket would be (SO_REUSEADDR, on Windows
// SO_EXCLUSIVEADDRUSE); `address` is resolved by resolve_listen_address.
// Never listens; the socket is closed before return.
bool can_bind(const std::string& address, int port);
// Sets what a server's listening socket needs before its bind, as can_bind
// does: SO_REUSEADDR, so that a port left in TIME_WAIT is free again; on
// Windows SO_EXCLUSIVEADDRUSE instead, since there SO_REUSEADDR would let
// the socket share a port another program listens on. False when it fails.
bool set_listen_options(std::intptr_t socket);
// Keeps the socket `socket` (on POSIX any descriptor) from every program
// started later: close-on-exec, on Windows not inheritable. A browser that
// inherited the listening socket would keep the port taken after we ended.
void keep_from_started_programs(std::intptr_t socket);
// True when the process has a usable standard output stream.
bool has_stdout();
// Makes the file `path` (opened for appending) the process's standard output
// and standard error, also when the program was started with any of its
// standard descriptors closed; false, with the streams unchanged, when it
// cannot.
bool redirect_std_streams(const std::filesystem::path& path);
// std::fopen by the file's native name (UTF-16 on Windows, where the
// narrow fopen takes the ANSI code page), kept from started programs;
// nullptr with errno set on failure.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);
// Creates the file `path` for writing in binary mode, only when no file of
// that name exists (fopen's "wbx", which Windows' C runtime does not know);
// nullptr with errno set on failure, EEXIST when the name is taken.
std::FILE* create_new_file(const std::filesystem::path& path);

// A file opened to be sent over a socket: a descriptor that no started
// program inherits, and the file's size; -1 on failure. On Windows the file
// stays free to be renamed or deleted while it is being sent, as on POSIX.
int open_for_sending(const std::filesystem::path& path, std::uint64_t& size);
// Reads up to `count` bytes of `fd` from `offset` (pread); the number
// read, 0 at the end of the file, -1 on failure.
long read_at(int fd, char* buffer, std::size_t count, std::uint64_t offset);
// Closes a descriptor from open_for_sending.
void close_file(int fd);
// Sends up to `count` bytes of the file `fd` (from open_for_sending) from
// `offset` over the non-blocking socket `socket`, without waiting: the number
// sent, 0 when the socket takes nothing now, -1 on failure and when the file
// has nothing there (it shrank while being sent). Linux hands the file to
// the kernel (sendfile); the other systems read a part and send it.
long send_file_part(std::intptr_t socket, int fd, std::uint64_t offset, std::uint64_t count);
// The flag for a send that the next one follows at once, so that both leave
// in one packet (MSG_MORE on Linux: an answer's head with its file's first
// bytes); 0 where the system has none.
int more_follows_flag();
// The most files and sockets this process may hold open, after raising the
// soft limit to the hard one as servers do; the largest number when there
// is no limit, nothing when it cannot be read.
std::optional<std::uint64_t> raise_open_file_limit();
// Makes a send to a peer that has gone away fail with an error instead of
// ending the process (SIGPIPE), on the calling thread and the threads it
// starts from now on.
void keep_broken_pipes_quiet();
// Marks this process, for the rest of its run, as a running copy of the
// tool `short_name` of this user, which the tool's installer and uninstaller
// look for before they replace or remove its files: on Windows the named
// mutex "Local\Kalvon-{short_name}" (the installers spell the same name);
// nothing on other systems, where files in use can be replaced.
void mark_running(const std::string& short_name);
// The last modification time of `path` (links followed) in seconds since
// 1970-01-01 UTC, for every date a file system holds: the standard library's
// file clock ends in 2262. Sets `error` and returns 0 when it cannot be read.
std::int64_t mtime_seconds(const std::filesystem::path& path, std::error_code& error);

// The system's own text for the system error number `code` (errno; on
// Windows a GetLastError or Winsock code, in the words FormatMessageW gives,
// which the C++ runtime there does not know), in UTF-8 without a line end.
std::string system_error_text(int code);

// True when `code`, a system error number as the system's own calls leave
// it (errno; GetLastError's code on Windows), means that the disk is full.
bool disk_full_error(int code);

// Fills `out` with `count` bytes from the system's cryptographic random
// source (getentropy; BCryptGenRandom on Windows), for secrets that must not
// be guessed. Throws std::system_error when the source fails.
void random_bytes(unsigned char* out, std::size_t count);

// Flushes what was written to the file `path` to the disk (fsync; on
// Windows FlushFileBuffers); sets `error` when it cannot.
void sync_file(const std::filesystem::path& path, std::error_code& error);

// Copies the file `from` to `to`, replacing it: the contents, the permission
// bits and the access and modification times (as they were before the copy
// read the file). Throws std::filesystem::filesystem_error.
void copy_file_as_is(const std::filesystem::path& from, const std::filesystem::path& to);

// A TCP connection to this computer's own 127.0.0.1, for the local HTTP
// client; closed when the object goes away. Everything it does ends by its
// deadline: a peer that trickles bytes cannot hold it longer than one that
// sends nothing.
class LocalConnection {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Connects to 127.0.0.1:`port`. Throws std::system_error when the
  // connection is refused or does not come before `deadline`.
  LocalConnection(int port, Deadline deadline);
  ~LocalConnection();
  LocalConnection(const LocalConnection&) = delete;
  LocalConnection& operator=(const LocalConnection&) = delete;

  // The deadline of every later send and receive.
  void set_deadline(Deadline deadline) { deadline_ = deadline; }
  // Sends all of `data`. Throws std::system_error (ETIMEDOUT once the
  // deadline has passed).
  void send_all(std::string_view data);
  // Receives up to `size` bytes; 0 when the peer has ended the connection.
  // Throws std::system_error (ETIMEDOUT once the deadline has passed).
  std::size_t receive(char* buffer, std::size_t size);
  // Ends the connection in both directions; a send or receive waiting on it
  // in another thread returns at once. Safe from any thread while the
  // object lives.
  void interrupt();

 private:
  std::intptr_t socket_;
  Deadline deadline_;
};

// Lets another program bring its window in front of this one's (Windows
// gives that right only to the program the user works with, and lends it
// until the next input); nothing on other systems.
void allow_others_to_come_forward();

// The entry `symbol` of the module `file` in the program's folder, loaded for
// the rest of the process; nullptr when the module, or a library it needs,
// cannot be loaded.
void* load_module_entry(const std::string& file, const char* symbol);

// The steps of the program's Dock identity that need macOS's AppKit. Objects
// are the system's own, passed through as opaque pointers; a step that fails
// throws std::runtime_error. This base is the AppKit of the other systems:
// it cannot be loaded and does nothing.
class AppKit {
 public:
  virtual ~AppKit() = default;
  // False when AppKit cannot be loaded.
  virtual bool load() { return false; }
  // The main bundle's localizedInfoDictionary, or nullptr.
  virtual void* localized_info_dictionary() { return nullptr; }
  // The main bundle's infoDictionary, or nullptr.
  virtual void* info_dictionary() { return nullptr; }
  virtual void set_value(void* /*dictionary*/, const std::string& /*key*/, const std::string& /*value*/) {}
  // An NSImage made with initByReferencingFile:, or nullptr.
  virtual void* image_by_referencing_file(const std::string& /*path*/) { return nullptr; }
  // NSApplication sharedApplication's setApplicationIconImage:.
  virtual void set_application_icon_image(void* /*image*/) {}
};
// AppKit on macOS; elsewhere an AppKit that cannot be loaded.
AppKit& appkit();

}  // namespace kalvon_core::platform
