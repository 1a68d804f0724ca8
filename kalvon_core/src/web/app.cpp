// The application side of the web layer: the ordered route table with its
// static mounts and failure handlers (App), and the request validation
// helpers handlers use.
#include <algorithm>

#include <fmt/format.h>

#include "kalvon_core/utf8_paths.hpp"
#include "kalvon_core/web.hpp"
#include "tekst.hpp"
#include "web/status.hpp"

namespace fs = std::filesystem;

namespace kalvon_core::web {

// Delegates to mniejsze_bez_wielkosci, so both header lookups and the extension table in
// content_type_for order their keys by that function's rule rather than by plain byte comparison.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return mniejsze_bez_wielkosci(a, b);
}

// A missing header yields a copy of the fallback, so callers cannot tell an absent header from one
// whose value equals the fallback.
std::string Request::header(std::string_view name, std::string_view fallback) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string(fallback) : it->second;
}

// Absent parameters give nullopt, while a parameter present with no value gives an empty string,
// so the two cases stay distinct.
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

// what() carries a string detail as is; any other detail is carried as its JSON text, e.g. {"a":1}
// becomes the message {"a":1}.
HttpError::HttpError(int status_, json detail_, Headers headers_)
    : std::runtime_error(detail_.is_string() ? detail_.get<std::string>() : detail_.dump()),
      status(status_),
      detail(std::move(detail_)),
      headers(std::move(headers_)) {}

ValidationError::ValidationError(std::vector<ValidationIssue> errors_)
    : std::runtime_error("request validation failed"), errors(std::move(errors_)) {}

// Each issue becomes one object whose loc is the JSON path to the bad value, e.g. ["body","name"].
json ValidationError::to_json() const {
  json out = json::array();
  for (const auto& e : errors) out.push_back({{"loc", e.loc}, {"type", e.type}, {"msg", e.msg}});
  return out;
}

// An empty body counts as an empty object, so handlers whose fields are all optional still work
// when no body is sent; unparsable or non-object bodies become a ValidationError located at
// ["body"].
json json_body(const Request& req) {
  if (req.body.empty()) return json::object();
  json value = parse_untrusted(req.body);
  if (value.is_discarded())
    throw ValidationError({{{"body"}, "json_invalid", "body is not valid JSON"}});
  if (!value.is_object())
    throw ValidationError({{{"body"}, "dict_type", "body must be a JSON object"}});
  return value;
}

// The error location is the caller's loc with the field appended, e.g. loc ["body"] and field
// "name" give ["body","name"]; a present but non-string value is a different error type from an
// absent one.
std::string required_text(const json& object, std::string_view field, const json& loc) {
  json where = loc;
  where.push_back(field);
  auto it = object.find(field);
  if (it == object.end()) throw ValidationError({{where, "missing", "field required"}});
  if (!it->is_string()) throw ValidationError({{where, "string_type", "text expected"}});
  return it->get<std::string>();
}

namespace {


// Empty segments are dropped, and the loop runs while start <= size so that a last segment with no
// trailing slash is still taken: "/a//b/" gives ["a","b"].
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

// The next segment of `rest` (empty ones skipped), taken off its front;
// nothing once the path is used up.
std::optional<std::string_view> next_segment(std::string_view& rest) {
  // For rest "//a/b" this skips to "a/b", returns "a" and leaves "/b" for the next call.
  const auto start = rest.find_first_not_of('/');
  if (start == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(start);
  const auto segment = rest.substr(0, rest.find('/'));
  rest.remove_prefix(segment.size());
  return segment;
}

// Matches a route path against a request path; "{name}" matches any one
// segment and is captured.
bool match_path(const std::string& pattern, const std::string& path,
                std::map<std::string, std::string>& params) {
  // A pattern without placeholders must equal the path exactly, so "/x/" does not match "/x". With
  // placeholders, empty segments are skipped on both sides, so "/u/{id}" matches "/u//7/" with
  // id=7. Both paths must run out together: "/u/7/x" fails. A repeated name keeps the last
  // capture, and "{}" is compared as literal text.
  if (pattern.find('{') == std::string::npos) return pattern == path;
  std::string_view want_rest = pattern, have_rest = path;
  while (true) {
    const auto want = next_segment(want_rest);
    const auto have = next_segment(have_rest);
    if (!want || !have) return !want && !have;
    if (want->size() > 2 && want->front() == '{' && want->back() == '}')
      params[std::string(want->substr(1, want->size() - 2))] = std::string(*have);
    else if (*want != *have)
      return false;
  }
}

// The part of `path` below a mount's prefix, or nothing when it is not below.
std::optional<std::string_view> below_prefix(const std::string& prefix, std::string_view path) {
  // Trailing slashes are stripped from the prefix, and the remainder must be empty or begin with
  // '/'. With prefix "/static/", "/static/a.css" gives "/a.css", "/static" gives "", and
  // "/staticfile" gives nothing; prefix "/" takes every path.
  std::string_view p = prefix;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (path.substr(0, p.size()) != p) return std::nullopt;
  auto rest = path.substr(p.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return rest;
}

// HEAD is accepted wherever GET is.
bool accepts(const Route& route, const std::string& method) {
  for (const auto& m : route.methods)
    if (m == method || (method == "HEAD" && m == "GET")) return true;
  return false;
}

// Mirrors accepts(): a route with {"GET","POST"} advertises "GET, POST, HEAD".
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
  // split_path has already dropped empty segments, so "a//b" is treated the same as "a/b".
  fs::path file = folder;
  for (auto segment : split_path(relative)) {
    if (segment == ".." || segment == "." || segment.find('\\') != std::string_view::npos ||
        segment.find('\0') != std::string_view::npos)
      return std::nullopt;
    file /= utf8_path(segment);
  }
  std::error_code ec;
  auto status = fs::status(file, ec);
  // A directory is answered with its index.html, and a directory without one finds nothing. Status
  // errors in ec leave a non-regular status, which also gives nothing.
  if (fs::is_directory(status)) {
    file /= "index.html";
    status = fs::status(file, ec);
  }
  if (!fs::is_regular_file(status)) return std::nullopt;
  return file;
}

HttpError not_found() { return HttpError(404, "Not Found"); }

}  // namespace

// The response is reset so that nothing a handler wrote before failing leaks out, but the error's
// own headers (such as Allow on a 405) are kept. Statuses that may not carry a body get the status
// alone.
void default_http_error_handler(const Request&, const HttpError& err, Response& res) {
  res = Response{};
  res.headers = err.headers;
  if (status_allows_body(err.status)) send_json(res, {{"detail", err.detail}}, err.status);
  else res.status = err.status;
}

// Routes are tried in the order they were added, so an earlier route shadows a later one with the
// same path and method.
void App::add_route(std::vector<std::string> methods, std::string path, Handler handler,
                    std::uint64_t body_limit, Oversize oversize) {
  routes_.push_back({Route::Kind::handler, std::move(methods), std::move(path), std::move(handler), {}, body_limit,
                     {}, oversize});
}

void App::add_file_route(std::vector<std::string> methods, std::string path,
                         std::function<fs::path()> folder, std::uint64_t limit, Handler handler) {
  routes_.push_back(
      {Route::Kind::handler, std::move(methods), std::move(path), std::move(handler), {}, limit, std::move(folder)});
}

void App::add_quick_route(std::vector<std::string> methods, std::string path, Handler handler) {
  routes_.push_back({Route::Kind::handler, std::move(methods), std::move(path), std::move(handler), {},
                     DEFAULT_BODY_LIMIT, {}, Oversize::refuse, true});
}

// Placed ahead of every existing route and mount, so it wins over routes added before it.
void App::insert_route(std::vector<std::string> methods, std::string path, Handler handler) {
  routes_.insert(routes_.begin(), {Route::Kind::handler, std::move(methods), std::move(path), std::move(handler), {},
                                   DEFAULT_BODY_LIMIT, {}});
}

// Mounts accept only GET (and, through accepts, HEAD); other methods under the prefix count toward
// a 405.
void App::mount(std::string prefix, fs::path folder) {
  routes_.push_back(
      {Route::Kind::mount, {"GET"}, std::move(prefix), {}, std::move(folder), DEFAULT_BODY_LIMIT, {}});
}

void App::add_catcher(Catcher catcher) {
  // Keep derived kinds ahead of their bases, so the first catcher that takes
  // a failure is the most specific one; the same kind again replaces it.
  for (auto it = catchers_.begin(); it != catchers_.end(); ++it) {
    // The first existing catcher that is a base of the new kind decides the position; when the new
    // catcher is also a base of it, the kinds are the same and it is replaced. If no existing
    // catcher is a base, the new one goes last.
    if (!it->is_base_of(catcher.throw_kind)) continue;
    if (catcher.is_base_of(it->throw_kind)) *it = std::move(catcher);
    else catchers_.insert(it, std::move(catcher));
    return;
  }
  catchers_.push_back(std::move(catcher));
}

// The first route that matches both path and method answers. A path match with the wrong method is
// only remembered, so a later route with the same path can still accept the method; only when none
// does is a 405 raised, with Allow taken from the first such route. A mount whose prefix matches
// but has no file answers 404 at once, without trying later routes.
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
    // The request is copied only when there are captures to attach.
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

// Uses the same matching order as dispatch, but does not check whether a mount's file exists and
// does not separate a wrong method from no match: both give nullptr.
const Route* App::find_route(const std::string& method, const std::string& path) const {
  for (const auto& route : routes_) {
    std::map<std::string, std::string> params;
    const bool matches = route.is_mount() ? below_prefix(route.path, path).has_value()
                                          : match_path(route.path, path, params);
    if (matches && accepts(route, method)) return &route;
  }
  return nullptr;
}

// The guard works on a copy, so it can alter the request that dispatch later sees. A guard failure
// skips dispatch and is answered from that copy.
Response App::handle(const Request& req) const {
  if (!guard_) return handle_passed(req);
  Request guarded = req;
  try {
    pass_guard(guarded);
  } catch (...) {
    return handle_failure(guarded, std::current_exception());
  }
  return handle_passed(guarded);
}

// Anything dispatch wrote before throwing is discarded, because handle_failure starts from a fresh
// Response.
Response App::handle_passed(const Request& req) const {
  Response res;
  try {
    dispatch(req, res);
    return res;
  } catch (...) {
    return handle_failure(req, std::current_exception());
  }
}

// Each catcher gets a fresh Response, so a catcher that declines leaves nothing behind. Rethrowing
// classifies the failure: an HttpError, including one thrown by a catcher, gets the default JSON
// answer, and every other kind becomes a 500.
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
  // The lookup key is the extension with its dot, e.g. "app.js" gives ".js" and text/javascript. A
  // file with no extension, or an unlisted one, falls back to application/octet-stream.
  auto it = types.find(utf8_text(file.extension()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace kalvon_core::web
