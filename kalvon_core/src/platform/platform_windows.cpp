// The platform on Windows: the shell's default action for addresses,
// CreateProcessW for programs, MessageBoxW for dialogs, Winsock for the bind
// test. Text crosses the Win32 API as UTF-16.
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <iostream>
#include <malloc.h>
#include <vector>

#include "platform/platform.hpp"

namespace kalvon_core::platform {
namespace {

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// One argument of a command line, quoted as the C runtime splits it.
std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// The command line that starts argv[0] with its arguments.
std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring command;
  for (const auto& arg : argv) command += (command.empty() ? L"" : L" ") + quoted(wide(arg));
  return command;
}

class WindowsPlatform final : public Platform {
 public:
  bool open_in_browser(const std::string& url) override {
    const auto result = ShellExecuteW(nullptr, L"open", wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(result) > 32;
  }

  std::optional<std::string> run(const std::vector<std::string>& argv) override {
    std::wstring command = command_line(argv);
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return std::nullopt;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                        nullptr, &startup, &process);
    CloseHandle(write_end);
    if (!started) {
      CloseHandle(read_end);
      return std::nullopt;
    }
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(read_end, buffer, sizeof(buffer), &got, nullptr) && got > 0) out.append(buffer, got);
    CloseHandle(read_end);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (code != 0) return std::nullopt;
    return out;
  }

  bool start(const std::vector<std::string>& argv) override {
    std::wstring command = command_line(argv);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process))
      return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
  }

  int message_box(const std::string& text, const std::string& caption, unsigned flags) override {
    return MessageBoxW(nullptr, wide(text).c_str(), wide(caption).c_str(), flags);
  }

  bool shell_open(const std::string& target) override {
    const auto result = ShellExecuteW(nullptr, L"open", wide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(result) > 32;
  }
};

bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

WindowsPlatform real_platform;
std::atomic<Platform*> in_use{&real_platform};

}  // namespace

Platform& current() { return *in_use.load(); }

void replace(Platform* fake) { in_use.store(fake ? fake : &real_platform); }

std::string system_id() { return "win32"; }

std::string system_name() { return "Windows"; }

std::string login_name() {
  wchar_t name[256];
  DWORD size = 256;
  return GetUserNameW(name, &size) ? narrow(std::wstring(name, size > 0 ? size - 1 : 0)) : "";
}

std::string home_dir() {
  if (const wchar_t* profile = _wgetenv(L"USERPROFILE")) return narrow(profile);
  return "";
}

void name_this_thread(const std::string& name) {
  // Only Windows 10 (1607) and later have it, so it is looked up, not linked:
  // an older system still starts the program, with unnamed threads.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const FARPROC found = kernel ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
  if (found) reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(found))(GetCurrentThread(), wide(name).c_str());
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  // "N": no program started later inherits the file.
  return _wfopen(path.c_str(), (wide(mode) + L"N").c_str());
}

namespace {

// The errno-style code of a Windows error from a file operation.
int errno_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    default: return EIO;
  }
}

// Opens `path` with CreateFileW and hands the handle to the C runtime as a
// descriptor of `flags`; -1 with errno set on failure.
int open_descriptor(const std::filesystem::path& path, DWORD access, DWORD creation, int flags) {
  // Others may read, rename and delete the file meanwhile, as on POSIX.
  const HANDLE handle = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, creation, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = errno_of(GetLastError());
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    CloseHandle(handle);
    errno = EMFILE;
  }
  return fd;
}

}  // namespace

std::FILE* create_new_file(const std::filesystem::path& path) {
  const int fd = open_descriptor(path, GENERIC_WRITE, CREATE_NEW, _O_WRONLY);
  if (fd < 0) return nullptr;
  std::FILE* file = _fdopen(fd, "wb");
  if (!file) _close(fd);
  return file;
}

int open_for_sending(const std::filesystem::path& path, std::uint64_t& size) {
  const int fd = open_descriptor(path, GENERIC_READ, OPEN_EXISTING, _O_RDONLY);
  LARGE_INTEGER length{};
  if (fd < 0 || !GetFileSizeEx(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &length)) {
    if (fd >= 0) _close(fd);
    return -1;
  }
  size = static_cast<std::uint64_t>(length.QuadPart);
  return fd;
}

// The file goes out in parts read here, each sent without waiting.
long send_file_part(std::intptr_t socket, int fd, std::uint64_t offset, std::uint64_t count) {
  static thread_local std::vector<char> part(64 * 1024);
  const auto got = read_at(fd, part.data(), std::min<std::uint64_t>(count, part.size()), offset);
  if (got <= 0) return -1;
  const int n = ::send(static_cast<SOCKET>(socket), part.data(), static_cast<int>(got), 0);
  if (n == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
  return n;
}

int more_follows_flag() { return 0; }

long read_at(int fd, char* buffer, std::size_t count, std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (ReadFile(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), buffer,
               static_cast<DWORD>(std::min<std::size_t>(count, 1 << 30)), &got, &at))
    return static_cast<long>(got);
  return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

void close_file(int fd) { _close(fd); }

std::optional<std::uint64_t> raise_open_file_limit() {
  // Sockets are the system's handles, which have no small limit; files
  // are the C runtime's descriptors, 2048 at most in its oldest edition,
  // and its streams (uploads being received) as many once raised.
  _setmaxstdio(2048);
  return 2048;
}

// Windows has no such signal: a send to a closed connection fails.
void keep_broken_pipes_quiet() {}

void mark_running(const std::string& short_name) {
  // Held until the process ends, when Windows releases it: the installer
  // must see the copy as long as any of its files is in use. A mutex that
  // cannot be made leaves the installer's file checks as the safeguard.
  static const HANDLE mutex = CreateMutexW(nullptr, FALSE, (L"Local\\Kalvon-" + wide(short_name)).c_str());
  (void)mutex;
}

std::optional<std::string> get_env(const std::string& name) {
  if (const wchar_t* value = _wgetenv(wide(name).c_str())) return narrow(value);
  return std::nullopt;
}

void set_env(const std::string& name, const std::string& value) {
  _wputenv_s(wide(name).c_str(), wide(value).c_str());
}

std::filesystem::path executable_dir() {
  wchar_t path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  return std::filesystem::path(std::wstring(path, n)).parent_path();
}

std::optional<std::string> resolve_listen_address(const std::string& host) {
  if (!winsock_ready()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  char text[INET_ADDRSTRLEN];
  const auto* first = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const bool ok = InetNtopA(AF_INET, &first->sin_addr, text, sizeof(text)) != nullptr;
  freeaddrinfo(found);
  if (!ok) return std::nullopt;
  return std::string(text);
}

bool can_bind(const std::string& address, int port) {
  const auto numeric = resolve_listen_address(address);
  if (!numeric || port < 0 || port > 65535) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (InetPtonA(AF_INET, numeric->c_str(), &addr.sin_addr) != 1) return false;
  addr.sin_port = htons(static_cast<u_short>(port));
  const SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (sock == INVALID_SOCKET) return false;
  const bool bound = set_listen_options(static_cast<std::intptr_t>(sock)) &&
                     ::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  closesocket(sock);
  return bound;
}

void keep_allocator_small() {}

void return_free_memory() { _heapmin(); }

void keep_from_started_programs(std::intptr_t socket) {
  // Winsock makes its sockets inheritable, and ShellExecute may start the
  // browser with inheritance on.
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

bool set_listen_options(std::intptr_t socket) {
  // Without exclusive use, Windows lets a second socket bind a port that
  // another program listens on: the bind test would call it free, and the
  // server could share it.
#ifndef SO_EXCLUSIVEADDRUSE
#define SO_EXCLUSIVEADDRUSE (-5)
#endif
  const int one = 1;
  return setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                    sizeof(one)) == 0;
}

bool has_stdout() { return GetStdHandle(STD_OUTPUT_HANDLE) != nullptr && _fileno(stdout) >= 0; }

bool redirect_std_streams(const std::filesystem::path& path) {
  // Opened by hand, shared for renaming: the log is renamed aside during a
  // run while the streams still write into it, which the C runtime's own
  // opening (no FILE_SHARE_DELETE) would refuse. Appending, so the launcher's
  // own lines and these never overwrite each other.
  const HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // Binary: the C runtime's text mode would end these lines with "\r\n"
  // and the launcher's own with "\n", in one file.
  const int log = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (log < 0) {
    CloseHandle(file);
    return false;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const bool ok = _dup2(log, 1) == 0 && _dup2(log, 2) == 0;
  if (log > 2) _close(log);  // with no standard handles the log may have got 1 or 2 itself
  if (!ok) return false;
  // A windowed program started from its shortcut has no standard handles,
  // and its stdout and stderr then have no descriptor (-2) and write into
  // nothing. Reopening them would give them one on Windows, but Wine's
  // runtime refuses to reopen a stream without a descriptor; the stream's
  // descriptor is a field of msvcrt's FILE, so it is pointed at 1 and 2.
  if (_fileno(stdout) != 1) stdout->_file = 1;
  if (_fileno(stderr) != 2) stderr->_file = 2;
  // Whatever asks the system for the standard handles finds the log too.
  SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))));
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr))));
  std::clearerr(stdout);
  std::clearerr(stderr);
  std::cout.clear();
  std::cerr.clear();
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  return true;
}

namespace {

// A Windows error as the core library carries it: the errno-style code
// where one fits, and the native code beside it.
[[noreturn]] void throw_windows(const char* what, DWORD code, const std::filesystem::path& path = {}) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(static_cast<int>(code), std::system_category()));
}

[[noreturn]] void throw_winsock(const char* what, int code = WSAGetLastError()) {
  throw std::system_error(code, std::system_category(), what);
}

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

void random_bytes(unsigned char* out, std::size_t count) {
  while (count > 0) {
    const ULONG part = static_cast<ULONG>(std::min<std::size_t>(count, 1u << 20));
    const NTSTATUS status = BCryptGenRandom(nullptr, out, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) throw std::system_error(static_cast<int>(status), std::system_category(), "BCryptGenRandom");
    out += part;
    count -= part;
  }
}

std::string system_error_text(int code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text ? text : L"", length);
  LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' ||
                              message.back() == L'.'))
    message.pop_back();
  return message.empty() ? "nieznany błąd" : narrow(message);
}

bool disk_full_error(int code) {
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
}

void sync_file(const std::filesystem::path& path, std::error_code& error) {
  // FlushFileBuffers needs a handle open for writing; nothing is written.
  Handle file{CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE || !FlushFileBuffers(file.h))
    error.assign(static_cast<int>(GetLastError()), std::system_category());  // as std::filesystem reports
  else
    error.clear();
}

void copy_file_as_is(const std::filesystem::path& from, const std::filesystem::path& to) {
  FILETIME accessed, modified;
  {
    Handle source{CreateFileW(from.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr)};
    if (source.h == INVALID_HANDLE_VALUE) throw_windows("CreateFileW", GetLastError(), from);
    if (!GetFileTime(source.h, nullptr, &accessed, &modified)) throw_windows("GetFileTime", GetLastError(), from);
  }
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) throw_windows("CopyFileW", GetLastError(), to);
  Handle target{CreateFileW(to.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr)};
  if (target.h == INVALID_HANDLE_VALUE) throw_windows("CreateFileW", GetLastError(), to);
  if (!SetFileTime(target.h, nullptr, &accessed, &modified)) throw_windows("SetFileTime", GetLastError(), to);
}

namespace {

// The time left until `deadline` in milliseconds, at least 1 (for a socket
// option 0 means no limit at all); WSAETIMEDOUT once it has passed.
DWORD ms_left(LocalConnection::Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) throw_winsock("deadline", WSAETIMEDOUT);
  return static_cast<DWORD>(std::min<long long>(left, 24LL * 3600 * 1000));
}

// The next send or receive ends by `deadline`.
void limit_wait(SOCKET sock, int option, LocalConnection::Deadline deadline) {
  const DWORD ms = ms_left(deadline);
  setsockopt(sock, SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof(ms));
}

}  // namespace

LocalConnection::LocalConnection(int port, Deadline deadline)
    : socket_(static_cast<std::intptr_t>(INVALID_SOCKET)), deadline_(deadline) {
  if (!winsock_ready()) throw_winsock("WSAStartup", WSANOTINITIALISED);
  if (port <= 0 || port > 65535) throw_winsock("connect", WSAEINVAL);
  const SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (sock == INVALID_SOCKET) throw_winsock("socket");
  socket_ = static_cast<std::intptr_t>(sock);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  u_long non_blocking = 1;
  ioctlsocket(sock, FIONBIO, &non_blocking);
  if (connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) {
      closesocket(sock);
      throw_winsock("connect", error);
    }
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(sock, &writable);
    FD_SET(sock, &failed);
    int ready = 0;
    try {
      const DWORD ms = ms_left(deadline_);
      timeval wait{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000 * 1000)};
      ready = select(0, nullptr, &writable, &failed, &wait);
    } catch (...) {
      closesocket(sock);
      throw;
    }
    if (ready <= 0 || FD_ISSET(sock, &failed)) {
      closesocket(sock);
      throw_winsock("connect", ready == 0 ? WSAETIMEDOUT : WSAECONNREFUSED);
    }
  }
  // Blocking again; each send and receive is given the time left.
  non_blocking = 0;
  ioctlsocket(sock, FIONBIO, &non_blocking);
  const BOOL one = TRUE;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
}

LocalConnection::~LocalConnection() { closesocket(static_cast<SOCKET>(socket_)); }

void LocalConnection::send_all(std::string_view data) {
  while (!data.empty()) {
    limit_wait(static_cast<SOCKET>(socket_), SO_SNDTIMEO, deadline_);
    const int n = send(static_cast<SOCKET>(socket_), data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)), 0);
    if (n == SOCKET_ERROR) throw_winsock("send");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t LocalConnection::receive(char* buffer, std::size_t size) {
  limit_wait(static_cast<SOCKET>(socket_), SO_RCVTIMEO, deadline_);
  const int n = recv(static_cast<SOCKET>(socket_), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
  if (n == SOCKET_ERROR) throw_winsock("recv");
  return static_cast<std::size_t>(n);
}

void LocalConnection::interrupt() { shutdown(static_cast<SOCKET>(socket_), SD_BOTH); }

std::int64_t mtime_seconds(const std::filesystem::path& path, std::error_code& error) {
  // Opened for its attributes only; without FILE_FLAG_OPEN_REPARSE_POINT a
  // link is followed, as stat does.
  const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error.assign(static_cast<int>(GetLastError()), std::system_category());
    return 0;
  }
  FILETIME written;
  const bool read = GetFileTime(file, nullptr, nullptr, &written) != 0;
  const DWORD code = GetLastError();
  CloseHandle(file);
  if (!read) {
    error.assign(static_cast<int>(code), std::system_category());
    return 0;
  }
  error.clear();
  // Steps of 100 ns since 1601-01-01, which lies 11644473600 s before 1970.
  const auto ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(written.dwHighDateTime) << 32) |
                                               written.dwLowDateTime);
  return ticks / 10'000'000 - 11'644'473'600;
}

void allow_others_to_come_forward() { AllowSetForegroundWindow(ASFW_ANY); }

void* load_module_entry(const std::string& file, const char* symbol) {
  // Never freed: a window toolkit cannot be unloaded safely once it ran.
  const HMODULE module = LoadLibraryW((executable_dir() / wide(file)).c_str());
  return module ? reinterpret_cast<void*>(GetProcAddress(module, symbol)) : nullptr;
}

// No AppKit here: the Dock identity is macOS's alone.
AppKit& appkit() {
  static AppKit none;
  return none;
}

}  // namespace kalvon_core::platform
