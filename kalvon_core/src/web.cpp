// The web layer: the ordered route table with its static mounts and failure
// handlers (App), request validation helpers, and the runner that serves an
// App over cpp-httplib (HttpServer).
#include "kalvon_core/web.hpp"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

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
  json value = json::parse(req.body, nullptr, false);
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
  if (fs::is_directory(file, ec)) file /= "index.html";
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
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

Response App::handle(const Request& req) const {
  Response res;
  try {
    dispatch(req, res);
    return res;
  } catch (...) {
    const auto failure = std::current_exception();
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

namespace {

// Enough workers for a browser's connections and for many parallel clients:
// with blocking I/O every open keep-alive connection holds one worker.
constexpr std::size_t kWorkerThreads = 64;
// Idle keep-alive connections are closed after this long, so stop() is quick.
constexpr time_t kKeepAliveSeconds = 1;
constexpr std::size_t kKeepAliveMaxRequests = 10000;
constexpr std::size_t kFileChunk = 256 * 1024;

Request to_request(const httplib::Request& in) {
  Request out;
  out.method = in.method;
  out.path = in.path;
  out.query.insert(in.params.begin(), in.params.end());
  for (const auto& [k, v] : in.headers) out.headers.emplace(k, v);
  // The library has no further use for the body once the handler runs, and
  // uploads can be large: take it instead of copying it.
  out.body = std::move(const_cast<httplib::Request&>(in).body);
  out.remote_addr = in.remote_addr;
  return out;
}

void stream_file(httplib::Response& out, const fs::path& file, const std::string& content_type) {
  auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (!*stream || ec) {
    out.status = 404;
    out.set_content(R"({"detail":"Not Found"})", "application/json");
    return;
  }
  out.set_content_provider(
      static_cast<std::size_t>(size), content_type,
      [stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::vector<char> buffer(std::min(length, kFileChunk));
        stream->seekg(static_cast<std::streamoff>(offset));
        stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // A file that shrank under us ends the answer rather than sending
        // made-up bytes.
        if (stream->gcount() != static_cast<std::streamsize>(buffer.size())) return false;
        return sink.write(buffer.data(), buffer.size());
      });
}

void from_response(Response&& in, httplib::Response& out) {
  out.status = in.status;
  for (auto& [k, v] : in.headers) out.headers.emplace(k, v);
  if (in.file) {
    stream_file(out, *in.file, in.content_type);
  } else if (!in.content_type.empty() || !in.body.empty()) {
    out.body = std::move(in.body);
    out.set_header("Content-Type", in.content_type.empty() ? "text/plain; charset=utf-8" : in.content_type);
  }
}

void write_access_line(const httplib::Request& req, const httplib::Response& res) {
  const std::string line = fmt::format("INFO:     {}:{} - \"{} {} {}\" {}\n", req.remote_addr,
                                       req.remote_port, req.method, req.target, req.version, res.status);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// The library listens with a backlog of 5: a burst of new connections (a
// browser opening several at once, many clients) would see dropped
// connection requests and one-second retries. Listening again on the bound
// socket raises the backlog.
struct Listener : httplib::Server {
  void raise_backlog() { ::listen(svr_sock_, SOMAXCONN); }
};

struct HttpServer::Impl {
  std::shared_ptr<const App> app;
  Listener server;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> serving{false};
};

HttpServer::HttpServer(std::shared_ptr<const App> app, bool access_log) : impl_(std::make_unique<Impl>()) {
  impl_->app = std::move(app);
  auto& server = impl_->server;
  // SO_REUSEADDR alone: a port that another socket listens on then fails to
  // bind at once (the library's default would bind and hang in listen()).
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof(yes));
  });
  // Headers and body go out in separate writes; without this the second
  // waits for the peer's delayed acknowledgement (about 40 ms a request).
  server.set_tcp_nodelay(true);
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_keep_alive_max_count(kKeepAliveMaxRequests);
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  const App* routes = impl_->app.get();
  auto handler = [routes](const httplib::Request& in, httplib::Response& out) {
    from_response(routes->handle(to_request(in)), out);
  };
  const std::string every_path = ".*";
  server.Get(every_path, handler);
  server.Post(every_path, handler);
  server.Put(every_path, handler);
  server.Patch(every_path, handler);
  server.Delete(every_path, handler);
  server.Options(every_path, handler);
  if (access_log) server.set_logger(write_access_line);
}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind(const std::string& host, int port) {
  const int bound = port == 0 ? impl_->server.bind_to_any_port(host)
                              : (impl_->server.bind_to_port(host, port) ? port : -1);
  if (bound > 0) impl_->server.raise_backlog();
  return bound;
}

bool HttpServer::serve() {
  impl_->serving = true;
  if (impl_->stop_requested) {
    impl_->serving = false;
    return true;
  }
  const bool stopped_by_us = impl_->server.listen_after_bind();
  impl_->serving = false;
  return stopped_by_us && impl_->stop_requested;
}

void HttpServer::stop() {
  impl_->stop_requested = true;
  // serve() may be between its flag test and the library's listen loop;
  // the library ignores a stop that comes before that loop runs.
  while (impl_->serving && !impl_->server.is_running()) std::this_thread::yield();
  impl_->server.stop();
}

bool HttpServer::is_running() const { return impl_->server.is_running(); }

}  // namespace kalvon_core::web
