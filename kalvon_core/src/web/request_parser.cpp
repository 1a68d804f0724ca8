// The request parser: heads and body framing, without sockets.
#include "web/request_parser.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "tekst.hpp"

namespace kalvon_core::web::parser {

namespace {

// Each of these builds an HttpError carrying the status and the message for the answer; the parse
// functions throw them, and the connection's fail() turns the thrown error into the reply that
// ends the connection.
HttpError bad_request_line() {
  return HttpError(400, "Żądanie ma niepoprawny pierwszy wiersz — serwer programu nie umie go odczytać.");
}
HttpError bad_header() {
  return HttpError(400, "Żądanie ma niepoprawny nagłówek — serwer programu nie umie go odczytać.");
}
HttpError bad_length() {
  return HttpError(400, "Żądanie podaje niepoprawną długość treści (nagłówek Content-Length).");
}
HttpError chunked_refused() {
  return HttpError(411, "Treść wysyłana w częściach (Transfer-Encoding) nie jest obsługiwana — wyślij ją "
                        "z nagłówkiem Content-Length.");
}
HttpError target_too_long() { return HttpError(414, "Adres w żądaniu jest za długi."); }
HttpError head_too_large() {
  return HttpError(431, "Nagłówki żądania są za duże albo jest ich za dużo.");
}
HttpError version_unsupported() {
  return HttpError(505, "Ta wersja protokołu HTTP nie jest obsługiwana — serwer programu mówi HTTP/1.1.");
}

// These are the token characters of HTTP: letters, digits and the listed symbols; any space, colon
// or control byte fails.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Splits on '&' and decodes each side; "a=1&&b" yields a→"1" and b→"", the empty pair between the
// two '&' being skipped.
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

// Where the head ends (just past its empty line), searching from `from`, or
// npos. Lines may end in CRLF or a bare LF.
std::size_t head_end(std::string_view in, std::size_t from) {
  // Each LF is checked for a following LF or CRLF, so a head ended by "\r\n\r\n" is found at its
  // first LF: in "GET / HTTP/1.1\r\n\r\n" the LF at 15 is followed by CR LF, giving 18.
  for (auto nl = in.find('\n', from); nl != std::string_view::npos; nl = in.find('\n', nl + 1)) {
    if (nl + 1 < in.size() && in[nl + 1] == '\n') return nl + 2;
    if (nl + 2 < in.size() && in[nl + 1] == '\r' && in[nl + 2] == '\n') return nl + 3;
  }
  return std::string_view::npos;
}

}  // namespace

HttpError missing_host() {
  return HttpError(400, "Żądanie nie podaje adresu, pod który zostało wysłane (nagłówek Host).");
}

// Compares comma-separated items after trimming, ignoring case, so "keep-alive, Close" holds
// "close".
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto end = value.find(',');
    auto item = value.substr(0, end);
    value = end == std::string_view::npos ? std::string_view{} : value.substr(end + 1);
    if (rowne_bez_wielkosci(przytnij(item, OWS), token)) return true;
  }
  return false;
}

std::optional<HeaderLine> split_header_line(std::string_view line) {
  const auto colon = line.find(':');
  // A colon at 0 means an empty name, which is refused like a line with no colon.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return HeaderLine{line.substr(0, colon), przytnij(line.substr(colon + 1), OWS)};
}

std::size_t find_head_end(std::string_view in, std::size_t& scanned, std::size_t max_line, std::size_t max_head) {
  // The search restarts two bytes before where the last one stopped, so an end split across reads,
  // such as "\n\r" then "\n", is still found.
  const auto end = head_end(in, scanned > 2 ? scanned - 2 : 0);
  const auto first_line = in.find('\n');
  // With no LF yet the whole buffer counts as the first line, so a request line that keeps coming
  // is refused as soon as it passes max_line, not only once it ends.
  if ((first_line == std::string_view::npos ? in.size() : first_line) > max_line) throw target_too_long();
  if ((end == std::string_view::npos ? in.size() : end) > max_head) throw head_too_large();
  // scanned only grows while no end is found; after a find it is reset by the next begin_request.
  if (end == std::string_view::npos) scanned = in.size();
  return end;
}

RequestHead parse_head(std::string_view text, std::size_t max_headers) {
  RequestHead head;
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Dropping a trailing CR lets CRLF and bare-LF lines parse alike.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();  // the head's closing empty line
  if (lines.empty()) throw bad_request_line();

  const auto first = lines.front();
  const auto sp1 = first.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
  // Exactly two spaces are required, so "GET  / HTTP/1.1" or a target with a space gives 400.
  if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos)
    throw bad_request_line();
  auto method = first.substr(0, sp1);
  auto target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  auto version = first.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char)) throw bad_request_line();
  // Only a target starting with '/' or the lone "*" passes; a full URL as target is refused.
  if (target.empty() || (target.front() != '/' && target != "*") ||
      std::any_of(target.begin(), target.end(), [](char c) { return c <= ' ' || c == 0x7f; }))
    throw bad_request_line();
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    // "HTTP/2.0" gets 505, while "HTTP/1.10" or "FOO" gets 400.
    const bool looks_like_http = version.size() == 8 && version.substr(0, 5) == "HTTP/" &&
                                 std::isdigit(static_cast<unsigned char>(version[5])) && version[6] == '.' &&
                                 std::isdigit(static_cast<unsigned char>(version[7]));
    throw looks_like_http ? version_unsupported() : bad_request_line();
  }
  head.method = method;
  head.target = target;
  head.version = version;

  // lines holds at least the request line here, so the subtraction cannot wrap.
  if (lines.size() - 1 > max_headers) throw head_too_large();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto header = split_header_line(lines[i]);
    // A line folded onto the one before it, or a space before the colon,
    // is refused: proxies read such heads in more than one way.
    if (!header || !std::all_of(header->name.begin(), header->name.end(), is_token_char)) throw bad_header();
    const auto [name, value] = *header;
    if (std::any_of(value.begin(), value.end(),
                    [](char c) { return (static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 0x7f; }))
      throw bad_header();
    // The multimap keeps repeated names, so check_addresses can count Host lines.
    head.headers.emplace(std::string(name), std::string(value));
  }
  // The query is split off the raw target before decoding, so an encoded '?' in the path stays
  // part of the path.
  const auto question = head.target.find('?');
  head.path = percent_decode(std::string_view(head.target).substr(0, question));
  if (question != std::string::npos) parse_query(std::string_view(head.target).substr(question + 1), head.query);
  const auto connection = head.headers.find("Connection");
  std::string_view tokens;
  if (connection != head.headers.end()) tokens = connection->second;
  // HTTP/1.1 stays open unless "close" is listed; HTTP/1.0 only with "keep-alive".
  head.keep_alive = head.version == "HTTP/1.1" ? !has_token(tokens, "close") : has_token(tokens, "keep-alive");
  return head;
}

std::uint64_t body_length(const Headers& headers) {
  // Any Transfer-Encoding is refused, even alongside a Content-Length.
  if (headers.count("Transfer-Encoding")) throw chunked_refused();
  auto [from, to] = headers.equal_range("Content-Length");
  // HTTP/1.1: a request with neither header has no body, whatever its method.
  if (from == to) return 0;
  const std::string& text = from->second;
  // Repeats must match as text: "5" and "05" give 400.
  for (auto it = from; it != to; ++it)
    if (it->second != text) throw bad_length();
  // At most 18 digits keeps the value under 10^18, well inside 64 bits, so stoull cannot overflow;
  // the digit check also keeps out signs and spaces that stoull would accept.
  if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
      }))
    throw bad_length();
  return std::stoull(text);
}

}  // namespace kalvon_core::web::parser
