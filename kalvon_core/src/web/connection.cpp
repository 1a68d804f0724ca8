// One connection's state machine. go_on() runs the steps of the current
// phase in a loop until the connection has to wait for the socket; each wait
// comes back into go_on() from the event loop, never from inside it.
#include "web/connection.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "kalvon_core/utf8_paths.hpp"
#include "errors/log_text.hpp"
#include "platform/platform.hpp"
#include "tekst.hpp"
#include "web/status.hpp"

namespace fs = std::filesystem;

namespace kalvon_core::web::detail {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// After an answer that ends the connection, what the client still sends is
// read and dropped for this long: closing a socket with unread data resets
// the connection, and the client could lose the answer.
constexpr auto kDrainTime = std::chrono::seconds(2);
// Requests served from one read before the connection lets others have the
// thread: a client that pipelines thousands waits its turn like the rest.
constexpr int kRequestsPerTurn = 32;

// 64 random bits: random_device gives 32 at a time.
std::uint64_t losowa_liczba_64() {
  std::random_device los;
  return (static_cast<std::uint64_t>(los()) << 32) | los();
}

std::string size_text(std::uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} B", bytes);
}

// The answers the server gives by itself, as failures for the error net.
HttpError too_slow() {
  return HttpError(408, "Żądanie nie dotarło w całości na czas, więc połączenie zostało zamknięte.");
}
HttpError body_too_large(std::uint64_t limit) {
  return HttpError(413, fmt::format("Przesłana treść jest za duża: ta funkcja przyjmuje najwyżej {}.",
                                    size_text(limit)));
}
HttpError foreign_host(const std::string& host) {
  return HttpError(403, fmt::format("Odmowa dostępu: żądanie wysłano pod obcy adres „{}”. Program odpowiada "
                                    "tylko pod adresem 127.0.0.1 albo localhost.",
                                    host));
}
HttpError foreign_origin(const std::string& origin) {
  return HttpError(403, fmt::format("Odmowa dostępu: tę operację może zlecić tylko strona samego programu, a "
                                    "zleciła ją strona „{}”.",
                                    origin));
}
HttpError not_found() { return HttpError(404, "Not Found"); }

void append_number(std::string& out, std::uint64_t number) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

// Whether Host value `host` (lower case) names this computer as a client on
// the network may: an IP address, or one of `names` (localhost, the
// computer's name), with any port. A name that any site's DNS may point here
// (rebinding) is none of these.
bool names_this_computer(std::string_view host, const std::vector<std::string>& names) {
  std::string_view name = host;
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string_view::npos || (close + 1 < name.size() && name[close + 1] != ':')) return false;
    std::error_code ec;
    asio::ip::make_address_v6(std::string(name.substr(1, close - 1)), ec);
    return !ec;
  }
  if (const auto colon = name.rfind(':'); colon != std::string_view::npos) name = name.substr(0, colon);
  std::error_code ec;
  asio::ip::make_address_v4(std::string(name), ec);
  return !ec || std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

FileHandle::FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  reset();
  fd_ = std::exchange(other.fd_, -1);
  return *this;
}

void FileHandle::reset() {
  if (fd_ >= 0) platform::close_file(fd_);
  fd_ = -1;
}

Connection::Connection(Core& core_, tcp::socket socket_) : core(core_), socket(std::move(socket_)) {}

Connection::~Connection() { drop_body_file(); }

void Connection::start(Core& core, tcp::socket socket) {
  auto connection = std::make_shared<Connection>(core, std::move(socket));
  std::lock_guard lock(connection->mutex);
  {
    std::lock_guard list_lock(core.connections_mutex);
    connection->place = core.connections.insert(core.connections.end(), connection);
  }
  platform::keep_from_started_programs(static_cast<std::intptr_t>(connection->socket.native_handle()));
  std::error_code ec;
  connection->socket.set_option(tcp::no_delay(true), ec);
  connection->socket.non_blocking(true, ec);
  auto remote = connection->socket.remote_endpoint(ec);
  if (!ec) {
    connection->client_addr = remote.address().to_string();
    connection->client_port = remote.port();
  }
  connection->deadline = Clock::now() + core.limits.idle_timeout;
  connection->go_on();
}

void Connection::go_on() {
  int served = 0;
  while (!closed) {
    const std::string_view pending = std::string_view(in).substr(in_used);
    switch (phase) {
      case Phase::idle: {
        // Empty lines between requests are allowed.
        const auto start = pending.find_first_not_of("\r\n");
        in_used += start == std::string_view::npos ? pending.size() : start;
        if (in_used == in.size()) return read_more();
        if (served == kRequestsPerTurn) {
          asio::post(core.io, [self = shared_from_this(), mine = ++turn] {
            std::lock_guard lock(self->mutex);
            if (!self->closed && mine == self->turn) self->go_on();
          });
          return;
        }
        ++served;
        begin_request();
        break;
      }
      case Phase::head: {
        std::size_t end;
        try {
          end = parser::find_head_end(pending, scanned, core.limits.max_line, core.limits.max_head);
          if (end == std::string_view::npos) return read_more();
          start_request(pending.substr(0, end));
        } catch (...) {
          fail(std::current_exception());
          break;
        }
        in_used += end;
        break;
      }
      case Phase::continuing:
      case Phase::answering: {
        const auto sent = push();
        if (sent == Sent::failed) return close();
        if (sent == Sent::blocked) {
          deadline = Clock::now() + core.limits.stall_timeout;
          return wait_writable();
        }
        if (phase == Phase::continuing) {
          out.clear();
          out_sent = 0;
          phase = Phase::body;
          deadline = body_deadline();
        } else {
          finish_answer();
        }
        break;
      }
      case Phase::body:
        take_body();
        if (phase == Phase::body) return read_more();
        break;
      case Phase::handling:  // only ever set inside take_body()
        return;
      case Phase::draining:
        in.clear();
        in_used = 0;
        return read_more();
    }
  }
}

// Reads what arrives, then goes on with the mutex held. A read rather than
// a wait for data: the loop then knows when the socket is drained and need
// not re-arm it for every request.
void Connection::read_more() {
  if (in_used > 0) {
    in.erase(0, in_used);
    in_used = 0;
  }
  // A large body passed through `in`; an idle connection keeps little.
  if (phase == Phase::idle && in.empty() && in.capacity() > 16 * 1024) in.shrink_to_fit();
  if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kReadChunk);
  socket.async_read_some(asio::buffer(buffer.get(), kReadChunk),
                         [self = shared_from_this(), mine = ++turn](std::error_code ec, std::size_t n) {
                           std::lock_guard lock(self->mutex);
                           // Cancelled, or overtaken by the sweep: whoever did it goes on.
                           if (self->closed || mine != self->turn || ec == asio::error::operation_aborted) return;
                           if (ec) return self->close();
                           self->take_input(n);
                         });
}

void Connection::take_input(std::size_t n) {
  if (phase != Phase::draining) in.append(buffer.get(), n);
  go_on();
}

void Connection::wait_writable() {
  socket.async_wait(tcp::socket::wait_write, [self = shared_from_this(), mine = ++turn](std::error_code ec) {
    std::lock_guard lock(self->mutex);
    if (self->closed || mine != self->turn || ec == asio::error::operation_aborted) return;
    if (ec) return self->close();
    self->go_on();
  });
}

void Connection::begin_request() {
  phase = Phase::head;
  deadline = Clock::now() + core.limits.head_timeout;
  scanned = 0;
  req = Request{};
  req.remote_addr = client_addr;
  target = version = "-";
  body_left = 0;
}

// Takes the head and gets ready for the body; throws what ends it.
void Connection::start_request(std::string_view head_text) {
  auto head = parser::parse_head(head_text, core.limits.max_headers);
  req.method = std::move(head.method);
  req.path = std::move(head.path);
  req.query = std::move(head.query);
  req.headers = std::move(head.headers);
  target = std::move(head.target);
  version = std::move(head.version);
  keep_alive = head.keep_alive;

  check_addresses();
  core.app->pass_guard(req);
  const auto length = parser::body_length(req.headers);
  const Route* route = core.app->find_route(req.method, req.path);
  quick_route = route && route->quick;
  const auto limit = route ? route->body_limit : DEFAULT_BODY_LIMIT;
  if (length > limit && !(route && route->oversize == Oversize::cut)) throw body_too_large(limit);
  // An empty body too: the handler of a file route always gets its file.
  if (route && route->body_folder) open_body_file(route->body_folder());
  body_left = length;
  body_room = std::min(length, limit);
  req.body_cut = length > limit;
  body_taken = 0;
  body_started = Clock::now();
  phase = Phase::body;
  deadline = body_deadline();
  if (length > 0 && parser::has_token(req.header("Expect"), "100-continue")) {
    // Sent like any answer, so a full socket delays it and never cuts it.
    out = "HTTP/1.1 100 Continue\r\n\r\n";
    out_sent = 0;
    phase = Phase::continuing;
  }
}

// A server on the user's own computer must not serve other sites: a page of
// a foreign name resolved to 127.0.0.1 (Host), nor a foreign page that makes
// the browser send a request here (Origin).
void Connection::check_addresses() const {
  const auto [first_host, after_hosts] = req.headers.equal_range(std::string_view("Host"));
  const auto hosts = std::distance(first_host, after_hosts);
  if (hosts > 1 || (hosts == 0 && version == "HTTP/1.1")) throw parser::missing_host();
  const std::string host = hosts == 1 ? ascii_lower(first_host->second) : std::string();
  const bool own = core.loopback ? std::find(core.own_hosts.begin(), core.own_hosts.end(), host) != core.own_hosts.end()
                                 : names_this_computer(host, core.own_names);
  if (hosts == 1 && !own) throw foreign_host(first_host->second);
  const bool changes_state = req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS";
  if (!changes_state) return;
  auto origin = req.headers.find(std::string_view("Origin"));
  if (origin != req.headers.end() &&
      (hosts == 0 || ascii_lower(origin->second) != "http://" + host))
    throw foreign_origin(origin->second);
}

void Connection::open_body_file(const fs::path& folder) {
  fs::create_directories(folder);
  for (int attempt = 0; attempt < 100 && !body_out; ++attempt) {
    req.body_file = folder / utf8_path(fmt::format("przyjmowane-{:016x}.part", losowa_liczba_64()));
    // "x": a fresh file, never one that is there already.
    body_out = platform::create_new_file(req.body_file);
    if (!body_out && errno != EEXIST)
      throw std::system_error(errno, std::generic_category(), "zapis przesyłanego pliku");
  }
  if (!body_out) throw std::system_error(EEXIST, std::generic_category(), "zapis przesyłanego pliku");
}

void Connection::drop_body_file() {
  if (!body_out) return;
  std::fclose(std::exchange(body_out, nullptr));
  std::error_code ec;
  fs::remove(req.body_file, ec);
}

// Takes what has arrived of the body; once it is all there, runs the
// handler and readies the answer.
void Connection::take_body() {
  const std::string_view pending = std::string_view(in).substr(in_used);
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(body_left, pending.size()));
  if (n > 0) {
    if (body_out) {
      if (std::fwrite(pending.data(), 1, n, body_out) != n)
        return fail(std::make_exception_ptr(
            std::system_error(errno, std::generic_category(), "zapis przesyłanego pliku")));
    } else {
      const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(n, body_room));
      req.body.append(pending.substr(0, kept));
      body_room -= kept;
    }
    in_used += n;
    body_left -= n;
    body_taken += n;
    deadline = body_deadline();
  }
  if (body_left > 0) return;
  if (body_out && std::fclose(std::exchange(body_out, nullptr)) != 0)
    return fail(std::make_exception_ptr(
        std::system_error(errno, std::generic_category(), "zapis przesyłanego pliku")));
  run_handler();
}

// A body that stalls ends after the stall time-out; one that trickles, when
// it falls behind the least average rate once its grace period is over.
Clock::time_point Connection::body_deadline() const {
  const auto& limits = core.limits;
  const auto rate = std::max<std::uint64_t>(limits.min_body_rate, 1);
  const auto earned = std::chrono::milliseconds(body_taken * 1000 / rate);
  return std::min(Clock::now() + limits.stall_timeout, body_started + std::max(limits.body_grace, earned));
}

// Runs the handler now when it is quick or a turn is free; otherwise the
// connection waits, in the handling phase, until pass_turn hands it one.
void Connection::run_handler() {
  phase = Phase::handling;
  if (!quick_route) {
    std::lock_guard lock(core.turns_mutex);
    if (core.turns_taken == kHandlersAtOnce) {
      core.waiting_for_turn.push_back(shared_from_this());
      return;
    }
    ++core.turns_taken;
  }
  run_handler_in_turn();
}

void Connection::run_handler_in_turn() {
  core.handler_started();
  auto res = core.app->handle_passed(req);
  core.handler_ended();
  if (!quick_route) pass_turn(core);
  if (!req.body_file.empty()) {
    std::error_code ec;
    fs::remove(req.body_file, ec);
  }
  close_after = !keep_alive;
  prepare_answer(std::move(res));
}

// A handler's turn goes to the connection that has waited longest, run on
// the loop (this thread holds another connection's mutex); without one
// waiting it is free again.
void Connection::pass_turn(Core& core) {
  std::shared_ptr<Connection> next;
  {
    std::lock_guard lock(core.turns_mutex);
    while (!next && !core.waiting_for_turn.empty()) {
      next = core.waiting_for_turn.front().lock();
      core.waiting_for_turn.pop_front();
    }
    if (!next) {
      --core.turns_taken;
      return;
    }
  }
  asio::post(core.io, [next] {
    std::unique_lock lock(next->mutex);
    // Closed while it waited (the server ends): the turn goes on.
    if (next->closed) {
      lock.unlock();
      return pass_turn(next->core);
    }
    next->run_handler_in_turn();
    next->go_on();
  });
}

// Answers a request the server refuses by itself, through the App's failure
// handlers, and ends the connection after it.
void Connection::fail(std::exception_ptr failure) {
  drop_body_file();
  req.remote_addr = client_addr;
  close_after = true;
  prepare_answer(core.app->handle_failure(req, failure));
}

void Connection::prepare_answer(Response res) {
  phase = Phase::answering;
  deadline = Clock::now() + core.limits.stall_timeout;
  std::uint64_t length = res.body.size();
  if (res.file) {
    std::uint64_t size = 0;
    FileHandle opened(platform::open_for_sending(*res.file, size));
    if (opened.get() >= 0) {
      file = std::move(opened);
      file_offset = 0;
      length = size;
    } else {
      res = core.app->handle_failure(req, std::make_exception_ptr(not_found()));
      length = res.body.size();
    }
  }
  const bool has_body = status_allows_body(res.status);
  const bool sends_body = has_body && req.method != "HEAD";
  out.clear();
  out_sent = 0;
  // Plain appends: this runs for every answer, and formatting costs more
  // than the rest of a small answer together.
  out += "HTTP/1.1 ";
  append_number(out, static_cast<unsigned>(res.status));
  out += ' ';
  out += reason_phrase(res.status);
  out += "\r\n";
  if (file.get() >= 0 || !res.content_type.empty() || !res.body.empty()) {
    out += "Content-Type: ";
    out += res.content_type.empty() ? "text/plain; charset=utf-8" : res.content_type;
    out += "\r\n";
  }
  if (has_body) {
    out += "Content-Length: ";
    append_number(out, length);
    out += "\r\n";
  }
  if (close_after) out += "Connection: close\r\n";
  else if (version == "HTTP/1.0") out += "Connection: keep-alive\r\n";
  for (const auto& [name, value] : res.headers) {
    if (rowne_bez_wielkosci(name, "Content-Type") || rowne_bez_wielkosci(name, "Content-Length") ||
        rowne_bez_wielkosci(name, "Connection") || rowne_bez_wielkosci(name, "Transfer-Encoding"))
      continue;
    out += name;
    out += ": ";
    // A line break in a value would start a header of its own.
    const auto value_at = out.size();
    out += value;
    std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(value_at), out.end(),
                    [](char c) { return c == '\r' || c == '\n'; }, ' ');
    out += "\r\n";
  }
  out += "\r\n";
  if (sends_body && file.get() < 0) out += res.body;
  file_left = sends_body && file.get() >= 0 ? length : 0;
  if (!sends_body) file.reset();
  if (core.access_log) write_access_line(res.status);
}

void Connection::write_access_line(int status) const {
  std::string line;
  line.reserve(64 + client_addr.size() + req.method.size() + target.size() + version.size());
  line += "INFO:     ";
  line += client_addr;
  line += ':';
  append_number(line, client_port);
  line += " - \"";
  if (req.method.empty()) line += '-';
  else append_for_log(line, req.method);
  line += ' ';
  append_for_log(line, target);
  line += ' ';
  append_for_log(line, version);
  line += "\" ";
  append_number(line, static_cast<unsigned>(status));
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Sends what the socket takes without waiting.
Connection::Sent Connection::push() {
  // The head of a file answer waits for the file's first bytes, so the two
  // leave in one packet rather than a small one and then the rest.
  const int more = file_left > 0 ? platform::more_follows_flag() : 0;
  while (out_sent < out.size()) {
    std::error_code ec;
    const auto n = socket.send(asio::buffer(out.data() + out_sent, out.size() - out_sent), more, ec);
    if (ec == asio::error::would_block) return Sent::blocked;
    if (ec) return Sent::failed;
    out_sent += n;
  }
  while (file_left > 0) {
    const auto n = platform::send_file_part(static_cast<std::intptr_t>(socket.native_handle()), file.get(),
                                            file_offset, file_left);
    if (n == 0) return Sent::blocked;
    if (n < 0) return Sent::failed;
    file_offset += static_cast<std::uint64_t>(n);
    file_left -= static_cast<std::uint64_t>(n);
  }
  return Sent::all;
}

void Connection::finish_answer() {
  file.reset();
  out.clear();
  if (out.capacity() > 16 * 1024) out.shrink_to_fit();
  out_sent = file_left = 0;
  if (close_after) {
    std::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    phase = Phase::draining;
    deadline = Clock::now() + kDrainTime;
    return;
  }
  phase = Phase::idle;
  deadline = Clock::now() + core.limits.idle_timeout;
}

void Connection::time_out_if_late(Clock::time_point now) {
  if (!closed && phase != Phase::handling && now >= deadline) time_out();
}

bool Connection::close_if_idle() {
  if (closed || (phase != Phase::idle && phase != Phase::draining)) return false;
  close();
  return true;
}

void Connection::time_out() {
  ++turn;  // the pending wait ends quietly
  std::error_code ec;
  socket.cancel(ec);
  if (phase == Phase::head || phase == Phase::body) {
    fail(std::make_exception_ptr(too_slow()));
    return go_on();
  }
  close();
}

void Connection::close() {
  if (closed) return;
  closed = true;
  std::error_code ec;
  socket.close(ec);
  drop_body_file();
  file.reset();
  std::lock_guard lock(core.connections_mutex);
  core.connections.erase(place);
}

}  // namespace kalvon_core::web::detail
