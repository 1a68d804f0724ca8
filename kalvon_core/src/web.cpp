// The web layer: the ordered route table with its static mounts and failure
// handlers (App), request validation helpers, and the runner that serves an
// App on an Asio event loop (HttpServer).
#include "kalvon_core/web.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sendfile.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include <asio.hpp>
#include <fmt/format.h>

namespace fs = std::filesystem;

namespace kalvon_core::web {

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  const auto n = std::min(a.size(), b.size());
  const int c = strncasecmp(a.data(), b.data(), n);
  return c != 0 ? c < 0 : a.size() < b.size();
}

std::string Request::header(std::string_view name, std::string_view fallback) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string(fallback) : it->second;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

void send_json(Response& res, const json& value, int status) {
  res.status = status;
  res.content_type = "application/json";
  // Text that is not valid UTF-8 must not turn an answer into a failure.
  res.body = value.dump(-1, ' ', false, json::error_handler_t::replace);
}

HttpError::HttpError(int status_, json detail_, Headers headers_)
    : std::runtime_error(detail_.is_string() ? detail_.get<std::string>() : detail_.dump()),
      status(status_),
      detail(std::move(detail_)),
      headers(std::move(headers_)) {}

ValidationError::ValidationError(std::vector<ValidationIssue> errors_)
    : std::runtime_error("request validation failed"), errors(std::move(errors_)) {}

json ValidationError::to_json() const {
  json out = json::array();
  for (const auto& e : errors) out.push_back({{"loc", e.loc}, {"type", e.type}, {"msg", e.msg}});
  return out;
}

json json_body(const Request& req) {
  if (req.body.empty()) return json::object();
  json value = parse_untrusted(req.body);
  if (value.is_discarded())
    throw ValidationError({{{"body"}, "json_invalid", "body is not valid JSON"}});
  if (!value.is_object())
    throw ValidationError({{{"body"}, "dict_type", "body must be a JSON object"}});
  return value;
}

std::string required_text(const json& object, std::string_view field, const json& loc) {
  json where = loc;
  where.push_back(field);
  auto it = object.find(field);
  if (it == object.end()) throw ValidationError({{where, "missing", "field required"}});
  if (!it->is_string()) throw ValidationError({{where, "string_type", "text expected"}});
  return it->get<std::string>();
}

namespace {

bool status_allows_body(int status) { return status >= 200 && status != 204 && status != 304; }

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Matches a route path against a request path; "{name}" matches any one
// segment and is captured.
bool match_path(const std::string& pattern, const std::string& path,
                std::map<std::string, std::string>& params) {
  if (pattern.find('{') == std::string::npos) return pattern == path;
  auto want = split_path(pattern);
  auto have = split_path(path);
  if (want.size() != have.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].size() > 2 && want[i].front() == '{' && want[i].back() == '}')
      params[std::string(want[i].substr(1, want[i].size() - 2))] = std::string(have[i]);
    else if (want[i] != have[i])
      return false;
  }
  return true;
}

// The part of `path` below a mount's prefix, or nothing when it is not below.
std::optional<std::string_view> below_prefix(const std::string& prefix, std::string_view path) {
  std::string_view p = prefix;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (path.substr(0, p.size()) != p) return std::nullopt;
  auto rest = path.substr(p.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return rest;
}

bool accepts(const Route& route, const std::string& method) {
  for (const auto& m : route.methods)
    if (m == method || (method == "HEAD" && m == "GET")) return true;
  return false;
}

std::string allow_header(const Route& route) {
  std::vector<std::string> methods = route.methods;
  if (std::find(methods.begin(), methods.end(), "GET") != methods.end() &&
      std::find(methods.begin(), methods.end(), "HEAD") == methods.end())
    methods.push_back("HEAD");
  return fmt::format("{}", fmt::join(methods, ", "));
}

// The file a static mount serves for `relative`, never outside `folder`:
// any ".." or "." segment, a backslash or a NUL byte (also when they came
// percent-encoded) finds nothing.
std::optional<fs::path> static_file(const fs::path& folder, std::string_view relative) {
  fs::path file = folder;
  for (auto segment : split_path(relative)) {
    if (segment == ".." || segment == "." || segment.find('\\') != std::string_view::npos ||
        segment.find('\0') != std::string_view::npos)
      return std::nullopt;
    file /= fs::path(std::u8string(segment.begin(), segment.end()));
  }
  std::error_code ec;
  auto status = fs::status(file, ec);
  if (fs::is_directory(status)) {
    file /= "index.html";
    status = fs::status(file, ec);
  }
  if (!fs::is_regular_file(status)) return std::nullopt;
  return file;
}

HttpError not_found() { return HttpError(404, "Not Found"); }

}  // namespace

void default_http_error_handler(const Request&, const HttpError& err, Response& res) {
  res = Response{};
  res.headers = err.headers;
  if (status_allows_body(err.status)) send_json(res, {{"detail", err.detail}}, err.status);
  else res.status = err.status;
}

void App::add_route(std::vector<std::string> methods, std::string path, Handler handler,
                    std::uint64_t body_limit) {
  routes_.push_back({std::move(methods), std::move(path), std::move(handler), {}, body_limit, {}});
}

void App::add_file_route(std::vector<std::string> methods, std::string path,
                         std::function<fs::path()> folder, std::uint64_t limit, Handler handler) {
  routes_.push_back({std::move(methods), std::move(path), std::move(handler), {}, limit, std::move(folder)});
}

void App::insert_route(std::vector<std::string> methods, std::string path, Handler handler) {
  routes_.insert(routes_.begin(),
                 {std::move(methods), std::move(path), std::move(handler), {}, DEFAULT_BODY_LIMIT, {}});
}

void App::mount(std::string prefix, fs::path folder) {
  routes_.push_back({{"GET"}, std::move(prefix), nullptr, std::move(folder), DEFAULT_BODY_LIMIT, {}});
}

void App::add_catcher(Catcher catcher) {
  // Keep derived kinds ahead of their bases, so the first catcher that takes
  // a failure is the most specific one; the same kind again replaces it.
  for (auto it = catchers_.begin(); it != catchers_.end(); ++it) {
    if (!it->is_base_of(catcher.throw_kind)) continue;
    if (catcher.is_base_of(it->throw_kind)) *it = std::move(catcher);
    else catchers_.insert(it, std::move(catcher));
    return;
  }
  catchers_.push_back(std::move(catcher));
}

void App::dispatch(const Request& req, Response& res) const {
  const Route* wrong_method = nullptr;
  for (const auto& route : routes_) {
    if (route.is_mount()) {
      auto rest = below_prefix(route.path, req.path);
      if (!rest) continue;
      if (!accepts(route, req.method)) {
        if (!wrong_method) wrong_method = &route;
        continue;
      }
      auto file = static_file(route.folder, *rest);
      if (!file) throw not_found();
      res.status = 200;
      res.content_type = content_type_for(*file);
      res.file = std::move(*file);
      return;
    }
    std::map<std::string, std::string> params;
    if (!match_path(route.path, req.path, params)) continue;
    if (!accepts(route, req.method)) {
      if (!wrong_method) wrong_method = &route;
      continue;
    }
    if (params.empty()) {
      route.handler(req, res);
    } else {
      Request with_params = req;
      with_params.path_params = std::move(params);
      route.handler(with_params, res);
    }
    return;
  }
  if (wrong_method) throw HttpError(405, "Method Not Allowed", {{"Allow", allow_header(*wrong_method)}});
  throw not_found();
}

const Route* App::find_route(const std::string& method, const std::string& path) const {
  for (const auto& route : routes_) {
    std::map<std::string, std::string> params;
    const bool matches = route.is_mount() ? below_prefix(route.path, path).has_value()
                                          : match_path(route.path, path, params);
    if (matches && accepts(route, method)) return &route;
  }
  return nullptr;
}

Response App::handle(const Request& req) const {
  Response res;
  try {
    dispatch(req, res);
    return res;
  } catch (...) {
    return handle_failure(req, std::current_exception());
  }
}

Response App::handle_failure(const Request& req, std::exception_ptr failure) const {
  Response res;
  try {
    for (const auto& catcher : catchers_) {
      res = Response{};
      if (catcher.answer(failure, req, res)) return res;
    }
    std::rethrow_exception(failure);
  } catch (const HttpError& err) {
    default_http_error_handler(req, err, res);
  } catch (...) {
    // No handler for this kind, or the handler itself failed.
    res = Response{};
    send_json(res, {{"detail", "Wewnętrzny błąd programu."}}, 500);
  }
  return res;
}

std::string content_type_for(const fs::path& file) {
  static const std::map<std::string, std::string, CaseInsensitiveLess> types{
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},  {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                {".gif", "image/gif"},
      {".webp", "image/webp"},                {".ico", "image/x-icon"},
      {".woff", "font/woff"},                 {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                   {".otf", "font/otf"},
      {".pdf", "application/pdf"},            {".wasm", "application/wasm"},
      {".map", "application/json"},           {".xml", "application/xml"},
  };
  auto it = types.find(file.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

// --- HttpServer
//
// The event loop accepts, reads and parses requests, keeps every limit, runs
// the handler on the thread that read the request and writes its answer:
// passing each request to another thread would cost more than most handlers
// take. Handlers may block, though (the database, files, the window), so a
// watchdog lends the loop another thread whenever a handler has run longer
// than kSlowHandler; the lent thread goes back once no handler is slow. A
// connection has one operation pending at a time, and its own mutex keeps
// the deadline sweep out while one of the loop's threads works on it.

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The serving thread and the threads it may lend the loop: up to three
// handlers can block at once and the others are still served.
constexpr std::size_t kLoopThreads = 4;
constexpr auto kSlowHandler = std::chrono::milliseconds(10);
constexpr auto kWatchdogPoll = kSlowHandler / 2;
constexpr std::size_t kReadChunk = 64 * 1024;
// After an answer that ends the connection, what the client still sends is
// read and dropped for this long: closing a socket with unread data resets
// the connection, and the client could lose the answer.
constexpr auto kDrainTime = std::chrono::seconds(2);

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "Status";
  }
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} B", bytes);
}

// The answers the server gives by itself, as failures for the error net.
HttpError bad_request_line() {
  return HttpError(400, "Żądanie ma niepoprawny pierwszy wiersz — serwer programu nie umie go odczytać.");
}
HttpError bad_header() {
  return HttpError(400, "Żądanie ma niepoprawny nagłówek — serwer programu nie umie go odczytać.");
}
HttpError bad_length() {
  return HttpError(400, "Żądanie podaje niepoprawną długość treści (nagłówek Content-Length).");
}
HttpError missing_host() {
  return HttpError(400, "Żądanie nie podaje adresu, pod który zostało wysłane (nagłówek Host).");
}
HttpError head_too_slow() {
  return HttpError(408, "Żądanie nie dotarło w całości na czas, więc połączenie zostało zamknięte.");
}
HttpError length_required() {
  return HttpError(411, "Żądanie nie podaje długości treści (nagłówek Content-Length) — bez niej serwer "
                        "programu nie przyjmuje treści.");
}
HttpError chunked_refused() {
  return HttpError(411, "Treść wysyłana w częściach (Transfer-Encoding) nie jest obsługiwana — wyślij ją "
                        "z nagłówkiem Content-Length.");
}
HttpError body_too_large(std::uint64_t limit) {
  return HttpError(413, fmt::format("Przesłana treść jest za duża: ta funkcja przyjmuje najwyżej {}.",
                                    size_text(limit)));
}
HttpError target_too_long() { return HttpError(414, "Adres w żądaniu jest za długi."); }
HttpError head_too_large() {
  return HttpError(431, "Nagłówki żądania są za duże albo jest ich za dużo.");
}
HttpError version_unsupported() {
  return HttpError(505, "Ta wersja protokołu HTTP nie jest obsługiwana — serwer programu mówi HTTP/1.1.");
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

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; a broken escape stays as it came.
std::string percent_decode(std::string_view in, bool plus_is_space) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += plus_is_space && in[i] == '+' ? ' ' : in[i];
    }
  }
  return out;
}

void parse_query(std::string_view query, std::multimap<std::string, std::string>& out) {
  while (!query.empty()) {
    auto end = query.find('&');
    auto pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    out.emplace(percent_decode(pair.substr(0, eq), true),
                eq == std::string_view::npos ? std::string{} : percent_decode(pair.substr(eq + 1), true));
  }
}

// Whether a comma-separated header value names `token` (any case).
bool has_token(std::string_view value, std::string_view token) {
  const auto wanted = lower(token);
  while (!value.empty()) {
    auto end = value.find(',');
    auto item = value.substr(0, end);
    value = end == std::string_view::npos ? std::string_view{} : value.substr(end + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (lower(item) == wanted) return true;
  }
  return false;
}

// Where the head ends (just past its empty line), searching from `from`, or
// npos. Lines may end in CRLF or a bare LF.
std::size_t head_end(std::string_view in, std::size_t from) {
  for (auto nl = in.find('\n', from); nl != std::string_view::npos; nl = in.find('\n', nl + 1)) {
    if (nl + 1 < in.size() && in[nl + 1] == '\n') return nl + 2;
    if (nl + 2 < in.size() && in[nl + 1] == '\r' && in[nl + 2] == '\n') return nl + 3;
  }
  return std::string_view::npos;
}

struct Head {
  std::string method, target, version;
  Headers headers;
};

// Parses a request head; throws HttpError.
Head parse_head(std::string_view text, std::size_t max_headers) {
  Head head;
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();  // the head's closing empty line
  if (lines.empty()) throw bad_request_line();

  const auto first = lines.front();
  const auto sp1 = first.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos)
    throw bad_request_line();
  auto method = first.substr(0, sp1);
  auto target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  auto version = first.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char)) throw bad_request_line();
  if (target.empty() || (target.front() != '/' && target != "*") ||
      std::any_of(target.begin(), target.end(), [](char c) { return c <= ' ' || c == 0x7f; }))
    throw bad_request_line();
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    const bool looks_like_http = version.size() == 8 && version.substr(0, 5) == "HTTP/" &&
                                 std::isdigit(static_cast<unsigned char>(version[5])) && version[6] == '.' &&
                                 std::isdigit(static_cast<unsigned char>(version[7]));
    throw looks_like_http ? version_unsupported() : bad_request_line();
  }
  head.method = method;
  head.target = target;
  head.version = version;

  if (lines.size() - 1 > max_headers) throw head_too_large();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto line = lines[i];
    auto colon = line.find(':');
    // A line folded onto the one before it, or a space before the colon,
    // is refused: proxies read such heads in more than one way.
    if (colon == std::string_view::npos || colon == 0) throw bad_header();
    auto name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_token_char)) throw bad_header();
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (std::any_of(value.begin(), value.end(),
                    [](char c) { return (static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 0x7f; }))
      throw bad_header();
    head.headers.emplace(std::string(name), std::string(value));
  }
  return head;
}

// The body's length from Content-Length; refuses other framings.
std::uint64_t body_length(const Request& req) {
  if (req.headers.count("Transfer-Encoding")) throw chunked_refused();
  auto [from, to] = req.headers.equal_range("Content-Length");
  if (from == to) {
    if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") throw length_required();
    return 0;
  }
  const std::string& text = from->second;
  for (auto it = from; it != to; ++it)
    if (it->second != text) throw bad_length();
  if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
      }))
    throw bad_length();
  return std::stoull(text);
}

// A file descriptor with one owner.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~FileHandle() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

enum class Sent { all, blocked, failed };

// Sends up to `count` bytes of `file` from `offset` without blocking;
// returns the number sent, 0 when the socket takes nothing now, -1 on error.
long send_file_part(tcp::socket& socket, int file, std::uint64_t offset, std::uint64_t count) {
#if defined(__linux__)
  auto off = static_cast<off_t>(offset);
  const auto n = ::sendfile(socket.native_handle(), file, &off, std::min<std::uint64_t>(count, 1 << 20));
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  return n == 0 ? -1 : n;  // a file that shrank under us ends the answer
#else
  static thread_local std::vector<char> buffer(kReadChunk);
  const auto got = ::pread(file, buffer.data(), std::min<std::uint64_t>(count, buffer.size()),
                           static_cast<off_t>(offset));
  if (got <= 0) return -1;
  std::error_code ec;
  const auto n = socket.write_some(asio::buffer(buffer.data(), static_cast<std::size_t>(got)), ec);
  if (ec == asio::error::would_block) return 0;
  return ec ? -1 : static_cast<long>(n);
#endif
}

enum class Phase { idle, head, body, handling, answering, draining };

struct Connection;

// Which of the loop's threads runs here (0: the serving thread).
thread_local std::size_t loop_thread = 0;

struct Core {
  std::shared_ptr<const App> app;
  bool access_log = true;
  ServerLimits limits;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer sweep_timer{io};
  asio::steady_timer accept_retry{io};
  std::mutex connections_mutex;
  std::list<std::shared_ptr<Connection>> connections;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> serving{false};
  // A loopback server answers only to these Host values (lower case).
  bool loopback = false;
  std::vector<std::string> own_hosts;

  // When each loop thread started the handler it runs (steady ticks; 0:
  // none), and how many threads the watchdog lends the loop now.
  std::array<std::atomic<Clock::rep>, kLoopThreads> handler_since{};
  std::atomic<std::size_t> lent{0};
  std::atomic<bool> watchdog_asleep{false};
  std::mutex watch_mutex;
  std::condition_variable watchdog_wake;
  std::condition_variable lent_changed;

  void handler_started() {
    handler_since[loop_thread] = Clock::now().time_since_epoch().count();
    if (watchdog_asleep) {
      std::lock_guard lock(watch_mutex);
      watchdog_wake.notify_one();
    }
  }
  void handler_ended() { handler_since[loop_thread] = 0; }
  bool handler_running() const {
    return std::any_of(handler_since.begin(), handler_since.end(), [](const auto& t) { return t != 0; });
  }
};

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(Core& core_, tcp::socket socket_) : core(core_), socket(std::move(socket_)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // A connection dropped with the server mid-upload leaves no partial file.
  ~Connection() { drop_body_file(); }

  void drop_body_file() {
    if (!body_out) return;
    std::fclose(std::exchange(body_out, nullptr));
    std::error_code ec;
    fs::remove(req.body_file, ec);
  }

  Core& core;
  tcp::socket socket;
  // Held by whichever loop thread works on the connection.
  std::mutex mutex;
  // Counts the waits; a wait that completes after the sweep moved on finds
  // another number and does nothing.
  std::uint64_t turn = 0;
  std::list<std::shared_ptr<Connection>>::iterator place;
  std::string client_addr;
  unsigned short client_port = 0;
  Phase phase = Phase::idle;
  Clock::time_point deadline;
  bool closed = false;
  std::unique_ptr<char[]> buffer;  // what the pending read fills
  std::string in;                  // received and not yet taken
  std::size_t scanned = 0;  // how much of `in` holds no end of head

  // The request being read or handled.
  Request req;
  std::string target = "-";
  std::string version = "-";
  bool keep_alive = true;
  std::uint64_t body_left = 0;
  std::FILE* body_out = nullptr;

  // The answer being sent.
  std::string out;
  std::size_t out_sent = 0;
  FileHandle file;
  std::uint64_t file_offset = 0;
  std::uint64_t file_left = 0;
  bool close_after = false;

  void start() {
    std::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    socket.non_blocking(true, ec);
    auto remote = socket.remote_endpoint(ec);
    if (!ec) {
      client_addr = remote.address().to_string();
      client_port = remote.port();
    }
    wait_idle();
  }

  void wait_idle() {
    phase = Phase::idle;
    deadline = Clock::now() + core.limits.idle_timeout;
    if (in.empty()) wait_read();
    else received();
  }

  // Waits until the socket is ready for `what`, then calls `then` with the
  // connection's mutex held.
  template <typename Then>
  void wait_for(tcp::socket::wait_type what, Then then) {
    socket.async_wait(what, [self = shared_from_this(), mine = ++turn, then](std::error_code ec) {
      std::lock_guard lock(self->mutex);
      // Cancelled, or overtaken by the sweep: whoever did it goes on.
      if (self->closed || mine != self->turn || ec == asio::error::operation_aborted) return;
      if (ec) return self->close();
      (self.get()->*then)();
    });
  }

  // Reads what arrives, then goes on with the mutex held. A read rather
  // than a wait for data: the loop then knows when the socket is drained
  // and need not re-arm it for every request.
  void wait_read() {
    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kReadChunk);
    socket.async_read_some(asio::buffer(buffer.get(), kReadChunk),
                           [self = shared_from_this(), mine = ++turn](std::error_code ec, std::size_t n) {
                             std::lock_guard lock(self->mutex);
                             if (self->closed || mine != self->turn || ec == asio::error::operation_aborted)
                               return;
                             if (ec) return self->close();
                             self->arrived(n);
                           });
  }

  void arrived(std::size_t n) {
    if (phase == Phase::draining) return wait_read();
    in.append(buffer.get(), n);
    received();
  }

  void received() {
    if (phase == Phase::idle) {
      // Empty lines between requests are allowed.
      const auto start = in.find_first_not_of("\r\n");
      in.erase(0, start == std::string::npos ? in.size() : start);
      if (in.empty()) return wait_read();
      phase = Phase::head;
      deadline = Clock::now() + core.limits.head_timeout;
      scanned = 0;
    }
    if (phase == Phase::head) return read_head();
    if (phase == Phase::body) return read_body();
  }

  void read_head() {
    const auto& limits = core.limits;
    const auto end = head_end(in, scanned > 2 ? scanned - 2 : 0);
    const auto first_line = in.find('\n');
    if ((first_line == std::string::npos ? in.size() : first_line) > limits.max_line)
      return fail(std::make_exception_ptr(target_too_long()));
    if ((end == std::string::npos ? in.size() : end) > limits.max_head)
      return fail(std::make_exception_ptr(head_too_large()));
    if (end == std::string::npos) {
      scanned = in.size();
      return wait_read();
    }
    req.remote_addr = client_addr;
    try {
      start_request(std::string_view(in).substr(0, end));
    } catch (...) {
      return fail(std::current_exception());
    }
    in.erase(0, end);
    phase = Phase::body;
    read_body();
  }

  // Takes the head and gets ready for the body; throws what ends it.
  void start_request(std::string_view text) {
    auto head = parse_head(text, core.limits.max_headers);
    req.method = std::move(head.method);
    req.headers = std::move(head.headers);
    target = std::move(head.target);
    version = std::move(head.version);
    const auto question = target.find('?');
    req.path = percent_decode(std::string_view(target).substr(0, question), false);
    if (question != std::string::npos) parse_query(std::string_view(target).substr(question + 1), req.query);
    const auto connection = req.header("Connection");
    keep_alive = version == "HTTP/1.1" ? !has_token(connection, "close") : has_token(connection, "keep-alive");

    check_addresses();
    const auto length = body_length(req);
    const Route* route = core.app->find_route(req.method, req.path);
    const auto limit = route ? route->body_limit : DEFAULT_BODY_LIMIT;
    if (length > limit) throw body_too_large(limit);
    if (length > 0 && route && route->body_folder) open_body_file(route->body_folder());
    if (length > 0 && has_token(req.header("Expect"), "100-continue")) {
      static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      std::error_code ec;
      asio::write(socket, asio::buffer(go_on), ec);  // a few bytes into an idle socket
    }
    body_left = length;
    deadline = Clock::now() + core.limits.stall_timeout;
  }

  // A server on the user's own computer must not serve other sites: a page
  // of a foreign name resolved to 127.0.0.1 (Host), nor a foreign page that
  // makes the browser send a request here (Origin).
  void check_addresses() {
    const auto hosts = req.headers.count("Host");
    if (hosts > 1 || (hosts == 0 && version == "HTTP/1.1")) throw missing_host();
    const std::string host = lower(req.header("Host"));
    if (core.loopback && hosts == 1 &&
        std::find(core.own_hosts.begin(), core.own_hosts.end(), host) == core.own_hosts.end())
      throw foreign_host(req.header("Host"));
    const bool changes_state = req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS";
    auto origin = req.headers.find("Origin");
    if (changes_state && origin != req.headers.end() && (hosts == 0 || lower(origin->second) != "http://" + host))
      throw foreign_origin(origin->second);
  }

  void open_body_file(const fs::path& folder) {
    fs::create_directories(folder);
    for (int attempt = 0; attempt < 100 && !body_out; ++attempt) {
      req.body_file = folder / fmt::format("przyjmowane-{:016x}.part", std::random_device{}() * 0x100000001ull);
      // "x": a fresh file, never one that is there already.
      body_out = std::fopen(req.body_file.c_str(), "wbx");
      if (!body_out && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "zapis przesyłanego pliku");
    }
    if (!body_out) throw std::system_error(EEXIST, std::generic_category(), "zapis przesyłanego pliku");
  }

  void read_body() {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(body_left, in.size()));
    if (n > 0) {
      if (body_out) {
        if (std::fwrite(in.data(), 1, n, body_out) != n)
          return fail(std::make_exception_ptr(
              std::system_error(errno, std::generic_category(), "zapis przesyłanego pliku")));
      } else {
        req.body.append(in, 0, n);
      }
      in.erase(0, n);
      body_left -= n;
      deadline = Clock::now() + core.limits.stall_timeout;
    }
    if (body_left > 0) return wait_read();
    if (body_out && std::fclose(std::exchange(body_out, nullptr)) != 0)
      return fail(std::make_exception_ptr(
          std::system_error(errno, std::generic_category(), "zapis przesyłanego pliku")));
    phase = Phase::handling;
    core.handler_started();
    auto res = core.app->handle(req);
    core.handler_ended();
    if (!req.body_file.empty()) {
      std::error_code ec;
      fs::remove(req.body_file, ec);
    }
    close_after = !keep_alive;
    prepare_answer(std::move(res));
    answer_progress(push());
  }

  // Answers a request the server refuses by itself, through the App's
  // failure handlers, and ends the connection after it.
  void fail(std::exception_ptr failure) {
    drop_body_file();
    req.remote_addr = client_addr;
    close_after = true;
    phase = Phase::answering;
    prepare_answer(core.app->handle_failure(req, failure));
    answer_progress(push());
  }

  void prepare_answer(Response res) {
    std::uint64_t length = res.body.size();
    if (res.file) {
      FileHandle opened(::open(res.file->c_str(), O_RDONLY | O_CLOEXEC));
      struct stat st{};
      if (opened.get() >= 0 && ::fstat(opened.get(), &st) == 0) {
        file = std::move(opened);
        file_offset = 0;
        length = static_cast<std::uint64_t>(st.st_size);
      } else {
        res = core.app->handle_failure(req, std::make_exception_ptr(not_found()));
        length = res.body.size();
      }
    }
    const bool has_body = status_allows_body(res.status);
    const bool sends_body = has_body && req.method != "HEAD";
    out.clear();
    out_sent = 0;
    out += fmt::format("HTTP/1.1 {} {}\r\n", res.status, reason_phrase(res.status));
    const bool own_type = res.headers.count("Content-Type") > 0;
    if (!own_type && (file.get() >= 0 || !res.content_type.empty() || !res.body.empty()))
      out += fmt::format("Content-Type: {}\r\n",
                         res.content_type.empty() ? "text/plain; charset=utf-8" : res.content_type);
    if (has_body) out += fmt::format("Content-Length: {}\r\n", length);
    if (close_after) out += "Connection: close\r\n";
    else if (version == "HTTP/1.0") out += "Connection: keep-alive\r\n";
    for (const auto& [name, value] : res.headers) {
      if (!strcasecmp(name.c_str(), "Content-Length") || !strcasecmp(name.c_str(), "Connection") ||
          !strcasecmp(name.c_str(), "Transfer-Encoding"))
        continue;
      // A line break in a value would start a header of its own.
      std::string safe = value;
      std::replace_if(safe.begin(), safe.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
      out += fmt::format("{}: {}\r\n", name, safe);
    }
    out += "\r\n";
    if (sends_body && file.get() < 0) out += res.body;
    file_left = sends_body && file.get() >= 0 ? length : 0;
    if (!sends_body) file.reset();
    if (core.access_log) write_access_line(res.status);
  }

  void write_access_line(int status) const {
    const std::string line = fmt::format("INFO:     {}:{} - \"{} {} {}\" {}\n", client_addr, client_port,
                                         req.method.empty() ? "-" : req.method, target, version, status);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  // Sends what the socket takes without waiting.
  Sent push() {
    while (out_sent < out.size()) {
      std::error_code ec;
      const auto n = socket.write_some(asio::buffer(out.data() + out_sent, out.size() - out_sent), ec);
      if (ec == asio::error::would_block) return Sent::blocked;
      if (ec) return Sent::failed;
      out_sent += n;
    }
    while (file_left > 0) {
      const auto n = send_file_part(socket, file.get(), file_offset, file_left);
      if (n == 0) return Sent::blocked;
      if (n < 0) return Sent::failed;
      file_offset += static_cast<std::uint64_t>(n);
      file_left -= static_cast<std::uint64_t>(n);
    }
    return Sent::all;
  }

  void answer_progress(Sent sent) {
    if (closed) return;
    if (sent == Sent::failed) return close();
    if (sent == Sent::blocked) {
      phase = Phase::answering;
      deadline = Clock::now() + core.limits.stall_timeout;
      wait_for(tcp::socket::wait_write, &Connection::send_more);
      return;
    }
    finish_answer();
  }

  void send_more() { answer_progress(push()); }

  void finish_answer() {
    file.reset();
    out.clear();
    out.shrink_to_fit();
    out_sent = file_left = 0;
    if (close_after) {
      std::error_code ec;
      socket.shutdown(tcp::socket::shutdown_send, ec);
      phase = Phase::draining;
      deadline = Clock::now() + kDrainTime;
      in.clear();
      return wait_read();
    }
    req = Request{};
    target = version = "-";
    body_left = 0;
    // A large body passed through `in`; an idle connection keeps little.
    if (in.empty() && in.capacity() > 16 * 1024) in.shrink_to_fit();
    wait_idle();
  }

  // Called by the sweep, with the mutex held, when the deadline of the
  // current phase has passed.
  void time_out() {
    ++turn;  // the pending wait ends quietly
    std::error_code ec;
    socket.cancel(ec);
    if (phase == Phase::head || phase == Phase::body) return fail(std::make_exception_ptr(head_too_slow()));
    close();
  }

  void close() {
    if (closed) return;
    closed = true;
    std::error_code ec;
    socket.close(ec);
    drop_body_file();
    file.reset();
    std::lock_guard lock(core.connections_mutex);
    core.connections.erase(place);
  }
};

// The connections the sweep or the end of serving may look at now.
std::vector<std::shared_ptr<Connection>> all_connections(Core& core) {
  std::lock_guard lock(core.connections_mutex);
  return {core.connections.begin(), core.connections.end()};
}

void accept_next(Core& core) {
  core.acceptor.async_accept([&core](std::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of file descriptors, say: try again shortly rather than spin.
      core.accept_retry.expires_after(std::chrono::milliseconds(100));
      core.accept_retry.async_wait([&core](std::error_code wait_ec) {
        if (!wait_ec) accept_next(core);
      });
      return;
    }
    auto connection = std::make_shared<Connection>(core, std::move(socket));
    std::lock_guard lock(connection->mutex);
    {
      std::lock_guard list_lock(core.connections_mutex);
      connection->place = core.connections.insert(core.connections.end(), connection);
    }
    connection->start();
    accept_next(core);
  });
}

// One timer checks every connection's deadline: cheaper than a timer per
// connection, re-armed on every read.
void sweep_next(Core& core) {
  const auto shortest = std::min({core.limits.head_timeout, core.limits.idle_timeout, core.limits.stall_timeout});
  core.sweep_timer.expires_after(std::clamp(shortest / 4, std::chrono::milliseconds(10),
                                            std::chrono::milliseconds(250)));
  core.sweep_timer.async_wait([&core](std::error_code ec) {
    if (ec) return;
    const auto now = Clock::now();
    for (const auto& c : all_connections(core)) {
      // A connection another thread works on is not late.
      std::unique_lock lock(c->mutex, std::try_to_lock);
      if (lock && !c->closed && c->phase != Phase::handling && now >= c->deadline) c->time_out();
    }
    sweep_next(core);
  });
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
    if (core.lent.exchange(lend) < lend) core.lent_changed.notify_all();
    // Waking it for every request would cost more than the polls; after a
    // second that found no handler running it waits to be woken.
    quiet_polls = core.handler_running() ? 0 : quiet_polls + 1;
    if (quiet_polls * kWatchdogPoll >= std::chrono::seconds(1)) {
      core.watchdog_asleep = true;
      core.watchdog_wake.wait(lock, [&core] { return core.stop_requested || core.handler_running(); });
      core.watchdog_asleep = false;
      quiet_polls = 0;
    }
    core.watchdog_wake.wait_for(lock, kWatchdogPoll, [&core] { return core.stop_requested.load(); });
  }
}

// Loop thread `number` (1 and up): runs the loop while the watchdog lends
// at least `number` threads.
void lend_thread(Core& core, std::size_t number) {
  loop_thread = number;
  while (true) {
    {
      std::unique_lock lock(core.watch_mutex);
      core.lent_changed.wait(lock, [&] { return core.stop_requested || core.lent >= number; });
      if (core.stop_requested) return;
    }
    while (!core.stop_requested && core.lent >= number) core.io.run_one_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

struct HttpServer::Impl : Core {};

HttpServer::HttpServer(std::shared_ptr<const App> app, bool access_log, ServerLimits limits)
    : impl_(std::make_unique<Impl>()) {
  impl_->app = std::move(app);
  impl_->access_log = access_log;
  impl_->limits = limits;
}

HttpServer::~HttpServer() {
  stop();
  impl_->connections.clear();
}

int HttpServer::bind(const std::string& host, int port) {
  auto& core = *impl_;
  if (port < 0 || port > 65535) return -1;
  std::error_code ec;
  tcp::resolver resolver(core.io);
  // The same rule as the port check: IPv4, passive, the first address found.
  auto found = resolver.resolve(tcp::v4(), host, std::to_string(port),
                                tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) return -1;
  const auto endpoint = found.begin()->endpoint();
  core.acceptor.open(endpoint.protocol(), ec);
  // SO_REUSEADDR alone: a port left in TIME_WAIT is free again, and a port
  // another socket listens on fails to bind at once.
  if (!ec) core.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) core.acceptor.bind(endpoint, ec);
  // A long backlog: a browser opens several connections at once.
  if (!ec) core.acceptor.listen(SOMAXCONN, ec);
  if (ec) {
    core.acceptor.close(ec);
    return -1;
  }
  const int bound = core.acceptor.local_endpoint(ec).port();
  core.loopback = endpoint.address().is_loopback();
  const auto with_port = fmt::format(":{}", bound);
  const std::string names[] = {"127.0.0.1", "localhost", "[::1]", endpoint.address().to_string()};
  for (const auto& name : names) {
    core.own_hosts.push_back(name + with_port);
    if (bound == 80) core.own_hosts.push_back(name);
  }
  return bound;
}

bool HttpServer::serve() {
  auto& core = *impl_;
  if (core.stop_requested) return true;
  // Sending to a client that went away raises SIGPIPE on the sending
  // thread; this thread and the ones started here (they inherit the mask)
  // take the error code instead.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  core.serving = true;
  accept_next(core);
  sweep_next(core);
  loop_thread = 0;
  std::vector<std::thread> threads;
  threads.emplace_back(watch_handlers, std::ref(core));
  for (std::size_t number = 1; number < kLoopThreads; ++number)
    threads.emplace_back(lend_thread, std::ref(core), number);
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
  for (auto& thread : threads) thread.join();
  for (const auto& c : all_connections(core)) {
    std::lock_guard lock(c->mutex);
    c->close();
  }
  return core.stop_requested;
}

void HttpServer::stop() {
  impl_->stop_requested = true;
  impl_->io.stop();
}

bool HttpServer::is_running() const { return impl_->serving; }

}  // namespace kalvon_core::web
