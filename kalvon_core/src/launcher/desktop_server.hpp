// The launcher's background server: the runner that serves the hosted
// application on the thread "kalvon-server", and the window route through
// which a second start asks this one to show its window.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include "kalvon_core/web.hpp"

namespace kalvon_core::desktop_shell {

inline constexpr const char* TRASA_OKNA = "/api/okno/pokaz";

// --- The show-window slot: empty in browser mode; the native window fills it
// once with a function (callable from server threads) that brings it forward.
void ustaw_pokaz_okno(std::function<void()> pokaz);

// Puts POST TRASA_OKNA at the front of `app`'s route table: 403 for a
// non-local caller, 409 {"ok": false, "powod": "brak okna"} with an empty
// slot, 409 when the slot's function throws (logged), else 200 {"ok": true}.
void dodaj_trase_okna(web::App& app);

// Runs the hosted application's HTTP server on the thread "kalvon-server".
class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads APP_MODULE, adds the window route, binds HOST:PORT on the calling
  // thread, serves on the thread "kalvon-server" and waits (at most 240
  // passes) for this account's health answer. False on any failure, with the
  // cause in error() when there was one (a port that cannot be bound: the
  // system's reason); a PORT outside 1…65535 fails before anything is loaded.
  bool start();
  // Sets the stop flag and waits for the thread at most `limit`; a thread
  // that does not end in time is left behind. True when it ended.
  bool stop(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True while the server thread runs.
  bool thread_alive() const;
  // The failure that ended the start or the server's run, if any.
  std::exception_ptr error() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace kalvon_core::desktop_shell
