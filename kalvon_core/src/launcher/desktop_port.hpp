// The health probe and the port choice: whether a copy of this tool for this
// user already answers, and the port this start serves on (see the steps in
// desktop_port.cpp). The decision itself, wybierz_port, is pure; the other
// steps use real sockets and the port file.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "kalvon_core/json.hpp"

namespace kalvon_core::desktop_shell {

// --- Health probe

// A number outside 1…65535 names no TCP port: the socket layer would cut it
// to 16 bits (84305 becomes 18769) and 0 means any free port, so a server
// or a probe would meet some other port than the one the user is shown.
bool port_tcp(int port);

// True when `answer` is this account's health answer: a non-empty object
// whose "konto" is absent or equal to znak_konta().
bool odpowiedz_tego_konta(const std::optional<json>& answer);

// GET {url()}/api/health, all of it (connecting, sending, reading) within
// `timeout`; the answer when it is a JSON object, nothing on every failure (a
// PORT outside 1…65535 included). Never throws.
std::optional<json> alive(std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));

// --- Port choice: a copy of this tool for this user that already answers,
// the default port, or a substitute among the next `zakres` ports.

struct WyborPortu {
  int port = 0;
  bool dziala = false;   // a copy of this tool for this user answers on `port`
  bool zapisz = false;   // `port` goes to the port file
  bool operator==(const WyborPortu&) const = default;
};

// The decision alone, without input or output of its own: `zyje(p)` is the
// liveness test (true when this tool for this user answers on p), `zajety(p)`
// the bind test (true when the server could not take p).
WyborPortu wybierz_port(int domyslny, bool jawny, std::optional<int> zapisany,
                        const std::function<bool(int)>& zyje, const std::function<bool(int)>& zajety,
                        int zakres = 20);

// True when a listening socket cannot be bound to `port` on HOST (or
// 127.0.0.1) and on 127.0.0.1. Leaves no socket open.
bool _port_zajety(int port);
// "port.txt" in the support folder.
std::string _plik_portu();
// The port held by the port file; nothing when it is missing, unreadable,
// not a whole number, or 0.
std::optional<int> _zapisany_port();
// Chooses the port with the real tests, logs a substitute, keeps the port
// file and {prefix}_PORT in line, and returns the port.
int _ustal_port(bool jawny);

}  // namespace kalvon_core::desktop_shell
