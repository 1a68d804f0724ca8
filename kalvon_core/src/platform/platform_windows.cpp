// The platform on Windows: the shell's default action for addresses,
// CreateProcessW for programs, MessageBoxW for dialogs, Winsock for the bind
// test. Text crosses the Win32 API as UTF-16.
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <io.h>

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

class WindowsPlatform final : public Platform {
 public:
  bool open_in_browser(const std::string& url) override {
    const auto result = ShellExecuteW(nullptr, L"open", wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(result) > 32;
  }

  std::optional<std::string> run(const std::vector<std::string>& argv) override {
    std::wstring command;
    for (const auto& arg : argv) command += (command.empty() ? L"" : L" ") + quoted(wide(arg));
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

  int message_box(const std::string& text, const std::string& caption, unsigned flags) override {
    return MessageBoxW(nullptr, wide(text).c_str(), wide(caption).c_str(), flags);
  }
};

WindowsPlatform real_platform;
std::atomic<Platform*> in_use{&real_platform};

}  // namespace

Platform& current() { return *in_use.load(); }

void replace(Platform* fake) { in_use.store(fake ? fake : &real_platform); }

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

void set_env(const std::string& name, const std::string& value) {
  _wputenv_s(wide(name).c_str(), wide(value).c_str());
}

std::filesystem::path executable_dir() {
  wchar_t path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  return std::filesystem::path(std::wstring(path, n)).parent_path();
}

bool can_bind(const std::string& address, int port) {
  static const bool winsock_ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!winsock_ready || port < 0 || port > 65535) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (InetPtonA(AF_INET, address.c_str(), &addr.sin_addr) != 1) return false;
  addr.sin_port = htons(static_cast<u_short>(port));
  const SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (sock == INVALID_SOCKET) return false;
  // Without exclusive use, Windows lets a second socket bind a port that
  // another program listens on, and the test would call it free.
#ifndef SO_EXCLUSIVEADDRUSE
#define SO_EXCLUSIVEADDRUSE (-5)
#endif
  const int one = 1;
  const bool bound =
      setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof(one)) == 0 &&
      ::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  closesocket(sock);
  return bound;
}

bool has_stdout() { return GetStdHandle(STD_OUTPUT_HANDLE) != nullptr && _fileno(stdout) >= 0; }

bool redirect_std_streams(const std::filesystem::path& path) {
  // freopen closes the stream it cannot reopen: try the file first.
  FILE* probe = _wfopen(path.c_str(), L"a");
  if (!probe) return false;
  std::fclose(probe);
  FILE* out = nullptr;
  if (_wfreopen_s(&out, path.c_str(), L"a", stdout) != 0) return false;
  FILE* err = nullptr;
  if (_wfreopen_s(&err, path.c_str(), L"a", stderr) != 0) return false;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  return true;
}

}  // namespace kalvon_core::platform
