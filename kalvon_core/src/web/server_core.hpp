// What the server and its connections share: the App, the limits, the event
// loop, the list of open connections and the bookkeeping of the handlers
// that run now. HttpServer owns one; every connection refers to it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "kalvon_core/web.hpp"

namespace kalvon_core::web::detail {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class Connection;

// The serving thread and the threads it may lend the loop while handlers
// block: one more than the handlers that may run at once, so that one
// thread is always left for reading, writing and the quick routes (health)
// however many handlers block. The lent threads are started when first
// needed and end when unused for kLentThreadIdle; an idle server has none.
inline constexpr std::size_t kLoopThreads = 64;
inline constexpr std::size_t kHandlersAtOnce = kLoopThreads - 1;
inline constexpr auto kLentThreadIdle = std::chrono::seconds(10);

// Which of the loop's threads runs here (0: the serving thread).
inline thread_local std::size_t loop_thread = 0;

struct Core {
  std::shared_ptr<const App> app;
  bool access_log = true;
  ServerLimits limits;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer sweep_timer{io};
  asio::steady_timer accept_retry{io};
  std::mutex connections_mutex;
  std::list<std::shared_ptr<Connection>> connections;  // oldest first
  // More would leave no descriptor for the next client.
  std::size_t max_connections = 256;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> serving{false};
  // A loopback server answers only to these Host values (lower case); one
  // on all interfaces to IP addresses and these names of the computer.
  bool loopback = false;
  std::vector<std::string> own_hosts;
  std::vector<std::string> own_names;

  // When each loop thread started the handler it runs (steady ticks; 0:
  // none), and how many threads the watchdog lends the loop now.
  std::array<std::atomic<Clock::rep>, kLoopThreads> handler_since{};
  std::atomic<std::size_t> lent{0};
  std::atomic<bool> watchdog_asleep{false};
  std::mutex watch_mutex;
  std::condition_variable watchdog_wake;
  std::condition_variable lent_changed;
  // Started and, once ended, joined by the watchdog; the rest by serve().
  // Slot n-1 holds loop thread n; `ended` marks those that have returned.
  std::vector<std::thread> lent_threads;
  std::vector<bool> lent_ended;
  bool lent_thread_ended = false;

  // Handlers other than the quick routes' run kHandlersAtOnce at a time;
  // the requests beyond wait here for a turn, oldest first.
  std::mutex turns_mutex;
  std::size_t turns_taken = 0;
  std::deque<std::weak_ptr<Connection>> waiting_for_turn;

  void handler_started() {
    handler_since[loop_thread] = Clock::now().time_since_epoch().count();
    if (watchdog_asleep) {
      std::lock_guard lock(watch_mutex);
      watchdog_wake.notify_one();
    }
  }
  void handler_ended() { handler_since[loop_thread] = 0; }
  bool handler_running() const {
    for (const auto& since : handler_since)
      if (since != 0) return true;
    return false;
  }
};

}  // namespace kalvon_core::web::detail
