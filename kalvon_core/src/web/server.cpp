// The server: the listening socket, accepting, the deadline sweep, the
// threads of the event loop, and HttpServer's interface.
//
// The event loop accepts, reads and parses requests, keeps every limit, runs
// the handler on the thread that read the request and writes its answer:
// passing each request to another thread would cost more than most handlers
// take. Handlers may block, though (the database, files, the window), so a
// watchdog lends the loop another thread whenever a handler has run longer
// than kSlowHandler; the lent thread goes back once no handler is slow, and
// ends when it has not been lent for a while. At most kHandlersAtOnce
// handlers run at once (the rest wait for a turn), so one thread always
// remains for the sockets and for the quick routes: health answers however
// many handlers block. A connection has one operation pending at a time, and
// its own mutex keeps the deadline sweep out while one of the loop's threads
// works on it.
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "kalvon_core/web.hpp"
#include "platform/platform.hpp"
#include "tekst.hpp"
#include "web/connection.hpp"
#include "web/server_core.hpp"

namespace kalvon_core::web {

namespace detail {
namespace {

constexpr auto kSlowHandler = std::chrono::milliseconds(10);
constexpr auto kWatchdogPoll = kSlowHandler / 2;

// The connections the sweep or the end of serving may look at now.
std::vector<std::shared_ptr<Connection>> all_connections(Core& core) {
  std::lock_guard lock(core.connections_mutex);
  return {core.connections.begin(), core.connections.end()};
}

// Closes the connection that waits longest for a request (none under way),
// to free its descriptor for a new one; false when every connection is busy.
bool close_oldest_idle(Core& core) {
  for (const auto& c : all_connections(core)) {
    std::unique_lock lock(c->mutex, std::try_to_lock);
    if (lock && c->close_if_idle()) return true;
  }
  return false;
}

std::size_t open_connections(Core& core) {
  std::lock_guard lock(core.connections_mutex);
  return core.connections.size();
}

void accept_next(Core& core) {
  core.acceptor.async_accept([&core](std::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors although the connections stay under their cap
      // (the application holds many files, say): an idle connection makes
      // room at once; without one, try again shortly rather than spin.
      if (close_oldest_idle(core)) return accept_next(core);
      core.accept_retry.expires_after(std::chrono::milliseconds(20));
      core.accept_retry.async_wait([&core](std::error_code wait_ec) {
        if (!wait_ec) accept_next(core);
      });
      return;
    }
    // Idle connections give way to new ones, so the next request (the
    // launcher's health probe, say) always finds a descriptor.
    if (open_connections(core) >= core.max_connections) close_oldest_idle(core);
    Connection::start(core, std::move(socket));
    accept_next(core);
  });
}

// "localhost" and the names this computer goes by (its host name and, when
// the resolver knows it, the full name), in lower case.
std::vector<std::string> names_of_this_computer(asio::io_context& io) {
  std::vector<std::string> names{"localhost"};
  std::error_code ec;
  const std::string host = asio::ip::host_name(ec);
  if (ec || host.empty()) return names;
  names.push_back(ascii_lower(host));
  // The first answer carries the resolver's full name (AI_CANONNAME).
  tcp::resolver resolver(io);
  const auto found = resolver.resolve(host, "", tcp::resolver::canonical_name, ec);
  if (!ec && !found.empty()) names.push_back(ascii_lower(found.begin()->host_name()));
  return names;
}

// Raises the soft limit on open files to the hard one, as servers do, and
// returns how many connections fit in it: each may hold a socket and a file,
// and the application keeps some descriptors for its database and logs.
std::size_t connections_that_fit() {
  constexpr std::uint64_t kKeptForTheApplication = 64;
  constexpr std::size_t kMostConnections = 20'000;
  const auto limit = platform::raise_open_file_limit();
  if (!limit) return 256;
  const auto usable = *limit > 2 * kKeptForTheApplication ? *limit - kKeptForTheApplication : *limit / 2;
  return static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(usable / 2, 8), kMostConnections));
}

// One timer, a quarter of the shortest time-out apart (10 to 250 ms), checks
// every connection's deadline: cheaper than a timer per connection, which
// would be re-armed on every read; a connection only moves its deadline.
void sweep_next(Core& core) {
  const auto shortest = std::min(
      {core.limits.head_timeout, core.limits.idle_timeout, core.limits.stall_timeout, core.limits.body_grace});
  core.sweep_timer.expires_after(std::clamp(shortest / 4, std::chrono::milliseconds(10),
                                            std::chrono::milliseconds(250)));
  core.sweep_timer.async_wait([&core](std::error_code ec) {
    if (ec) return;
    const auto now = Clock::now();
    for (const auto& c : all_connections(core)) {
      // A connection another thread works on is not late.
      std::unique_lock lock(c->mutex, std::try_to_lock);
      if (lock) c->time_out_if_late(now);
    }
    sweep_next(core);
  });
}

// Loop thread `number` (1 and up): runs the loop while the watchdog lends
// at least `number` threads; ends when not lent for kLentThreadIdle, so the
// threads of a burst (and their memory) do not outlive it.
void lend_thread(Core& core, std::size_t number) {
  loop_thread = number;
  while (true) {
    {
      std::unique_lock lock(core.watch_mutex);
      const bool lent = core.lent_changed.wait_for(
          lock, kLentThreadIdle, [&] { return core.stop_requested || core.lent >= number; });
      if (core.stop_requested) return;
      if (!lent) {
        core.lent_ended[number - 1] = true;
        core.lent_thread_ended = true;
        core.watchdog_wake.notify_all();
        return;
      }
    }
    while (!core.stop_requested && core.lent >= number) core.io.run_one_for(std::chrono::milliseconds(20));
  }
}

// Joins the lent threads that have ended; true when there were any. Called
// with watch_mutex held.
bool join_ended_threads(Core& core) {
  if (!core.lent_thread_ended) return false;
  core.lent_thread_ended = false;
  for (std::size_t i = 0; i < core.lent_threads.size(); ++i) {
    if (!core.lent_ended[i]) continue;
    core.lent_threads[i].join();
    core.lent_ended[i] = false;
  }
  return true;
}

// Lends the loop one more thread for each handler that has run longer than
// kSlowHandler. Polls while the server is busy; sleeps while it is idle.
void watch_handlers(Core& core) {
  std::unique_lock lock(core.watch_mutex);
  int quiet_polls = 0;
  while (!core.stop_requested) {
    const auto slow_since = (Clock::now() - kSlowHandler).time_since_epoch().count();
    const auto slow = static_cast<std::size_t>(
        std::count_if(core.handler_since.begin(), core.handler_since.end(), [slow_since](const auto& since) {
          const auto t = since.load();
          return t != 0 && t < slow_since;
        }));
    const auto lend = std::min(slow, kLoopThreads - 1);
    if (join_ended_threads(core)) {
      // What the burst's threads freed goes back to the system, outside
      // the lock, which the loop's threads take.
      lock.unlock();
      platform::return_free_memory();
      lock.lock();
    }
    for (std::size_t number = 1; number <= lend; ++number) {
      if (number > core.lent_threads.size()) {
        core.lent_threads.emplace_back(lend_thread, std::ref(core), number);
        core.lent_ended.push_back(false);
      } else if (!core.lent_threads[number - 1].joinable()) {
        core.lent_threads[number - 1] = std::thread(lend_thread, std::ref(core), number);
      }
    }
    if (core.lent.exchange(lend) < lend) core.lent_changed.notify_all();
    // Waking it for every request would cost more than the polls; after a
    // second that found no handler running it waits to be woken: by a
    // handler, or by a lent thread that ended and is to be joined.
    quiet_polls = core.handler_running() ? 0 : quiet_polls + 1;
    if (quiet_polls * kWatchdogPoll >= std::chrono::seconds(1)) {
      core.watchdog_asleep = true;
      core.watchdog_wake.wait(lock, [&core] {
        return core.stop_requested || core.handler_running() || core.lent_thread_ended;
      });
      core.watchdog_asleep = false;
      quiet_polls = 0;
    }
    core.watchdog_wake.wait_for(lock, kWatchdogPoll, [&core] { return core.stop_requested.load(); });
  }
}

}  // namespace
}  // namespace detail

using namespace detail;

HttpServer::HttpServer(std::shared_ptr<const App> app, bool access_log, ServerLimits limits)
    : core_(std::make_unique<Core>()) {
  core_->app = std::move(app);
  core_->access_log = access_log;
  core_->limits = limits;
  core_->max_connections = connections_that_fit();
}

HttpServer::~HttpServer() {
  stop();
  core_->connections.clear();
}

int HttpServer::bind(const std::string& host, int port, std::error_code* reason) {
  auto& core = *core_;
  std::error_code ec;
  // Asio reports the system's errors in a category of its own; the caller
  // gets them in the standard one, so that they compare with std::errc.
  const auto failed = [&] {
    if (reason)
      *reason = ec.category() == asio::error::get_system_category() ? std::error_code(ec.value(), std::system_category())
                                                                    : ec;
    return -1;
  };
  if (port < 0 || port > 65535) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return failed();
  }
  tcp::resolver resolver(core.io);
  // The same rule as the port check: IPv4, passive, the first address found.
  auto found = resolver.resolve(tcp::v4(), host, std::to_string(port),
                                tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (!ec && found.empty()) ec = asio::error::host_not_found;
  if (ec) return failed();
  const auto endpoint = found.begin()->endpoint();
  core.acceptor.open(endpoint.protocol(), ec);
  if (!ec) platform::keep_from_started_programs(static_cast<std::intptr_t>(core.acceptor.native_handle()));
  // A port left in TIME_WAIT is free again, and a port another socket
  // listens on fails to bind at once.
  if (!ec && !platform::set_listen_options(static_cast<std::intptr_t>(core.acceptor.native_handle())))
    ec = asio::error::access_denied;
  if (!ec) core.acceptor.bind(endpoint, ec);
  // A long backlog: a browser opens several connections at once.
  if (!ec) core.acceptor.listen(SOMAXCONN, ec);
  if (ec) {
    std::error_code ignored;
    core.acceptor.close(ignored);
    return failed();
  }
  const int bound = core.acceptor.local_endpoint(ec).port();
  core.loopback = endpoint.address().is_loopback();
  const auto with_port = fmt::format(":{}", bound);
  const std::string names[] = {"127.0.0.1", "localhost", "[::1]", endpoint.address().to_string()};
  for (const auto& name : names) {
    core.own_hosts.push_back(name + with_port);
    if (bound == 80) core.own_hosts.push_back(name);
  }
  if (!core.loopback) core.own_names = names_of_this_computer(core.io);
  return bound;
}

bool HttpServer::serve() {
  auto& core = *core_;
  if (core.stop_requested) return true;
  // Sending to a client that went away must not end the program: this
  // thread and the ones started here take the error code instead.
  platform::keep_broken_pipes_quiet();
  platform::keep_allocator_small();
  core.serving = true;
  accept_next(core);
  sweep_next(core);
  loop_thread = 0;
  std::thread watchdog(watch_handlers, std::ref(core));
  core.io.run();
  core.serving = false;
  {
    std::lock_guard lock(core.watch_mutex);
    core.watchdog_wake.notify_all();
    core.lent_changed.notify_all();
  }
  std::error_code ec;
  core.acceptor.close(ec);
  // Connections whose handler still runs are left to it; the others end
  // now. The run ends when the handlers under way have answered (a handler
  // that never returns keeps it, for the caller's time limit).
  for (const auto& c : all_connections(core)) {
    std::unique_lock lock(c->mutex, std::try_to_lock);
    if (lock) c->close();
  }
  watchdog.join();
  // The watchdog starts no thread once it has ended.
  for (auto& thread : core.lent_threads)
    if (thread.joinable()) thread.join();
  core.lent_threads.clear();
  core.lent_ended.clear();
  for (const auto& c : all_connections(core)) {
    std::lock_guard lock(c->mutex);
    c->close();
  }
  return core.stop_requested;
}

void HttpServer::stop() {
  core_->stop_requested = true;
  core_->io.stop();
}

bool HttpServer::is_running() const { return core_->serving; }

}  // namespace kalvon_core::web
