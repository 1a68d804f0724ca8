// The small web layer under every hosted application: an ordered route table
// (the first matching entry wins), a static mount, failure handlers chosen by
// the kind of the failure, request validation, JSON answers, and a server
// runner: one event loop for many connections that runs the handlers itself
// and lends itself more threads while handlers block (at most 63 handlers at
// once, the rest wait their turn, and the quick routes such as /api/health
// are answered on the loop all the same), limits that never hold memory, and
// a stop flag that works from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <string>
#include <string_view>
#include <vector>

#include "kalvon_core/json.hpp"

namespace kalvon_core::web {

using json = kalvon_core::json;

namespace detail {
class Connection;
}

// Header names compare regardless of case.
struct CaseInsensitiveLess {
  using is_transparent = void;  // headers are looked up by string_view
  bool operator()(std::string_view a, std::string_view b) const;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

struct Request {
  std::string method;
  std::string path;                               // percent-decoded, without the query
  std::multimap<std::string, std::string> query;  // decoded query parameters
  Headers headers;
  std::string body;
  std::string remote_addr;                        // the client's address; empty when unknown
  std::map<std::string, std::string> path_params; // values of "{name}" segments
  // For a route that takes its body as a file (App::add_file_route): the
  // file the body was written to as it arrived. Empty for other routes.
  std::filesystem::path body_file;
  // True when `body` holds only the start of a longer body (Oversize::cut).
  bool body_cut = false;

  // The first value of header `name`, or `fallback`.
  std::string header(std::string_view name, std::string_view fallback = "") const;
  // The first value of query parameter `name`, if any.
  std::optional<std::string> query_param(std::string_view name) const;
};

struct Response {
  int status = 200;
  // Content-Type, Content-Length, Connection and Transfer-Encoding here are
  // never sent: the server writes those itself, the type from content_type.
  Headers headers;
  std::string body;
  std::string content_type;  // empty: text/plain for a body, none without one
  // When set, the body is streamed from this file in bounded chunks and
  // `body` is ignored.
  std::optional<std::filesystem::path> file;
};

// Sets a JSON body (one line, non-ASCII characters as themselves).
void send_json(Response& res, const json& value, int status = 200);

// An HTTP failure with its status, a detail (usually a text, any JSON value
// allowed) and headers to send along (Allow with 405, say). The router raises
// it as 404 "Not Found" and 405 "Method Not Allowed".
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, json detail, Headers headers = {});
  int status;
  json detail;
  Headers headers;
};

// One problem found by request validation: where (`loc`, whose first
// component names the part of the request: "body", "query", "path",
// "header") and what (`type`, e.g. "missing").
struct ValidationIssue {
  json loc = json::array();
  std::string type;
  std::string msg;
};

// A request whose parameters or body do not fit what its route declares.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(std::vector<ValidationIssue> errors);
  std::vector<ValidationIssue> errors;
  // The whole list as JSON: [{"loc": [...], "type": ..., "msg": ...}, ...].
  json to_json() const;
};

// Request validation for JSON bodies. Every failure is a ValidationError
// naming its location, so the error net can tell the user what did not fit.
// The body parsed as a JSON object; an empty body counts as {}.
json json_body(const Request& req);
// Member `field` of `object` as text; "missing" when absent, "string_type"
// when it is no text. `loc` is where `object` stands (e.g. {"body"}).
std::string required_text(const json& object, std::string_view field, const json& loc = {"body"});

using Handler = std::function<void(const Request&, Response&)>;

// Decides whether a request may reach the route table at all: it runs on the
// request's head, before a route is chosen and before the body is read. It
// refuses by throwing (the failure goes through the failure handlers) and
// may point the request at another path (a page in place of the one asked).
using Guard = std::function<void(Request&)>;

// The largest body a route takes into memory unless it says otherwise.
inline constexpr std::uint64_t DEFAULT_BODY_LIMIT = 1 << 20;  // 1 MiB

// What a route does with a body over its limit.
enum class Oversize {
  refuse,  // 413 with a Polish detail, before the body is read
  cut,     // the handler gets its first body_limit bytes (Request::body_cut); the rest is read and dropped
};

// One entry of the route table: a handler, or a static mount of a folder.
struct Route {
  enum class Kind { handler, mount };
  Kind kind = Kind::handler;
  std::vector<std::string> methods;  // e.g. {"GET"}; HEAD is served by GET routes
  std::string path;                  // exact path (a mount's prefix); a segment "{name}" matches any one segment
  Handler handler;                   // a handler route's function
  std::filesystem::path folder;      // a static mount's folder
  // The largest body the route accepts; a larger one is answered 413 with a
  // Polish detail before it is read.
  std::uint64_t body_limit = DEFAULT_BODY_LIMIT;
  // When set, the body is never held in memory: it is written, as it
  // arrives, to a fresh file in the folder this names (see add_file_route).
  std::function<std::filesystem::path()> body_folder;
  Oversize oversize = Oversize::refuse;
  // Its handler answers at once and never blocks (health): it runs even
  // while every other handler waits for a thread.
  bool quick = false;
  bool is_mount() const { return kind == Kind::mount; }
};

// A failure handler for failures of one kind, given the failure as caught.
template <class E>
using FailureHandler = std::function<void(const Request&, const E&, Response&)>;

// The default answer to an HTTP error: its status and headers, {"detail":
// detail}, no body for a status that allows none.
void default_http_error_handler(const Request& req, const HttpError& err, Response& res);

class App {
 public:
  // Appends a route at the end of the table. Bodies over `body_limit` bytes
  // are refused (413) before they are read, or cut to it (see Oversize).
  void add_route(std::vector<std::string> methods, std::string path, Handler handler,
                 std::uint64_t body_limit = DEFAULT_BODY_LIMIT, Oversize oversize = Oversize::refuse);
  // Appends a route that takes its body as a file: the server writes the
  // body, as it arrives, to a fresh file in the folder `folder()` names (at
  // most `limit` bytes, else 413 with a Polish detail and the partial file
  // removed) and then calls `handler` with the file in req.body_file. The
  // handler may move the file away; whatever is still there after the
  // answer is removed.
  void add_file_route(std::vector<std::string> methods, std::string path,
                      std::function<std::filesystem::path()> folder, std::uint64_t limit, Handler handler);
  // Appends a route whose handler answers at once from what it holds, never
  // waiting on a disk, a lock or another program: the server runs it even
  // when the handlers that may block have taken every thread they may.
  void add_quick_route(std::vector<std::string> methods, std::string path, Handler handler);
  // Sets the guard that every request passes first (one per application).
  void set_guard(Guard guard) { guard_ = std::move(guard); }
  // Inserts a route at the front of the table (position 0).
  void insert_route(std::vector<std::string> methods, std::string path, Handler handler);
  // Appends a static mount: GET and HEAD of any path under `prefix` serve the
  // file under `folder` (index.html for a folder), 404 when there is none.
  void mount(std::string prefix, std::filesystem::path folder);

  // Registers the handler for failures of kind E (and kinds derived from it,
  // unless they have their own). The most specific registered kind wins,
  // whatever the order of registration.
  template <class E>
  void on_failure(FailureHandler<E> handler);

  // Routes `req` through the guard, the table and the failure handlers.
  // Never throws.
  Response handle(const Request& req) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  // The server's connections choose a route before a body is read, and
  // answer failures of their own (a refused head, a body too large).
  friend class detail::Connection;

  // Answers `failure` (thrown while serving `req`) through the failure
  // handlers, as handle() does. Never throws.
  Response handle_failure(const Request& req, std::exception_ptr failure) const;
  // handle() for a request that has passed the guard already.
  Response handle_passed(const Request& req) const;
  // Lets `req` through the guard (see Guard); throws its refusal.
  void pass_guard(Request& req) const {
    if (guard_) guard_(req);
  }
  // The entry of the table that takes `method` on `path`, or none.
  const Route* find_route(const std::string& method, const std::string& path) const;

  struct Catcher {
    // Rethrows a failure; true when it is of this kind, after answering it.
    std::function<bool(std::exception_ptr, const Request&, Response&)> answer;
    // Throws a null pointer of this kind, so other kinds can test whether
    // they are its bases.
    void (*throw_kind)();
    // True when the pointer thrown by throw_kind of another kind converts to
    // a pointer to this kind, i.e. this kind is that kind or its base.
    bool (*is_base_of)(void (*throw_kind)());
  };
  void add_catcher(Catcher catcher);
  void dispatch(const Request& req, Response& res) const;

  std::vector<Route> routes_;
  Guard guard_;
  std::vector<Catcher> catchers_;  // derived kinds before their bases
};

template <class E>
void App::on_failure(FailureHandler<E> handler) {
  Catcher c;
  c.answer = [handler = std::move(handler)](std::exception_ptr failure, const Request& req, Response& res) {
    try {
      std::rethrow_exception(failure);
    } catch (const E& e) {
      handler(req, e, res);
      return true;
    } catch (...) {
      return false;
    }
  };
  c.throw_kind = [] { throw static_cast<E*>(nullptr); };
  c.is_base_of = [](void (*throw_kind)()) {
    try {
      throw_kind();
    } catch (E*) {
      return true;
    } catch (...) {
    }
    return false;
  };
  add_catcher(std::move(c));
}

// What a client may take of the server before it is answered by the server
// itself (through the App's failure handlers) and its connection closed.
struct ServerLimits {
  std::chrono::milliseconds head_timeout{10'000};   // from the first byte to the end of the head
  std::chrono::milliseconds idle_timeout{5'000};    // a kept-alive connection waiting for a request
  std::chrono::milliseconds stall_timeout{30'000};  // a body or an answer that makes no progress
  // A body may take as long as it arrives at `min_body_rate` bytes a
  // second on average, counted from its start, and at least `body_grace`.
  std::chrono::milliseconds body_grace{30'000};
  std::uint64_t min_body_rate = 1024;
  std::size_t max_line = 8 * 1024;                  // the request line
  std::size_t max_head = 32 * 1024;                 // the whole head
  std::size_t max_headers = 100;
};

namespace detail {
struct Core;  // what the server and its connections share (web/server_core.hpp)
}  // namespace detail

// Runs an App. One object owns the listening socket, the connections and the
// event loop, which runs handlers on the thread that calls serve() and, while
// a handler is slow, on threads it lends the loop.
// Loopback servers take only requests addressed to a loopback name (Host),
// and state-changing requests only from their own pages (Origin).
class HttpServer {
 public:
  // `access_log`: one line per request on standard output.
  explicit HttpServer(std::shared_ptr<const App> app, bool access_log = true, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (port 0: any free port) and returns the bound port, or -1
  // when the address cannot be bound (a port held by another program fails
  // at once), with the system's reason in `reason` when one is given. The
  // host is resolved as an IPv4 address, the first one found.
  int bind(const std::string& host, int port, std::error_code* reason = nullptr);
  // Serves on the calling thread until stop(); false when it ended by itself.
  bool serve();
  // Sets the stop flag: serve() stops accepting and returns. Any thread.
  void stop();
  bool is_running() const;

 private:
  std::unique_ptr<detail::Core> core_;
};

// The content type sent for a file name's extension.
std::string content_type_for(const std::filesystem::path& file);

}  // namespace kalvon_core::web
