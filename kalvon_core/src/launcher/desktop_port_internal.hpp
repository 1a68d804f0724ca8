// The port choice's steps with real sockets and files, beside the public
// decision (wybierz_port): the launcher's start uses _ustal_port, unit tests
// reach the rest.
#pragma once

#include <optional>
#include <string>

namespace kalvon_core::desktop_shell {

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
