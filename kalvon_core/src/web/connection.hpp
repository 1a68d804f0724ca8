// One client connection's state machine: read a head, take its body, run
// the handler, send the answer, and again, until the connection ends. Each
// step runs in a loop on whichever loop thread the socket woke; whatever a
// client sends, the stack depth stays the same.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "web/request_parser.hpp"
#include "web/server_core.hpp"

namespace kalvon_core::web::detail {

enum class Phase { idle, head, continuing, body, handling, answering, draining };

// A file descriptor with one owner.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  ~FileHandle() { reset(); }
  void reset();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Serves a connection just accepted; it stays in core.connections (and
  // so alive) until it closes.
  static void start(Core& core, tcp::socket socket);

  Connection(Core& core, tcp::socket socket);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // A connection dropped with the server mid-upload leaves no partial file.
  ~Connection();

  // Held by whichever loop thread works on the connection; the calls below
  // are made with it held.
  std::mutex mutex;

  // The sweep's call: ends the current phase when its deadline has passed
  // (408 for a head or body under way); a handler that runs is never late.
  void time_out_if_late(Clock::time_point now);
  // Closes the connection when it waits for a request or drains after its
  // last answer, to free its descriptor; false when it is busy or closed.
  bool close_if_idle();
  void close();

 private:
  void time_out();
  void go_on();
  void read_more();
  void wait_writable();
  void take_input(std::size_t n);

  void begin_request();
  void start_request(std::string_view head_text);
  void check_addresses() const;
  void open_body_file(const std::filesystem::path& folder);
  void drop_body_file();
  void take_body();
  Clock::time_point body_deadline() const;
  void run_handler();
  void run_handler_in_turn();
  static void pass_turn(Core& core);
  void fail(std::exception_ptr failure);
  void prepare_answer(Response res);
  void write_access_line(int status) const;
  enum class Sent { all, blocked, failed };
  Sent push();
  void finish_answer();

  Core& core;
  tcp::socket socket;
  std::list<std::shared_ptr<Connection>>::iterator place;
  Phase phase = Phase::idle;
  Clock::time_point deadline;
  bool closed = false;

  // Counts the waits; a wait that completes after the sweep moved on finds
  // another number and does nothing.
  std::uint64_t turn = 0;
  std::string client_addr;
  unsigned short client_port = 0;
  std::unique_ptr<char[]> buffer;  // what the pending read fills
  std::string in;                  // received; what is before `in_used` is taken
  std::size_t in_used = 0;
  std::size_t scanned = 0;         // how much of the head so far holds no end of head

  // The request being read or handled.
  Request req;
  std::string target = "-";
  std::string version = "-";
  bool keep_alive = true;
  bool quick_route = false;  // its handler never blocks, and needs no turn
  std::uint64_t body_left = 0;
  std::uint64_t body_room = 0;  // how much more of the body is kept in req.body
  std::uint64_t body_taken = 0;
  Clock::time_point body_started;
  std::FILE* body_out = nullptr;

  // The answer being sent.
  std::string out;
  std::size_t out_sent = 0;
  FileHandle file;
  std::uint64_t file_offset = 0;
  std::uint64_t file_left = 0;
  bool close_after = false;
};

}  // namespace kalvon_core::web::detail
