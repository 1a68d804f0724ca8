// The HTTP/1.1 request parser: where a head ends, what it says and how long
// the body after it is. Pure functions on bytes, no sockets: the connection
// feeds them what it has read, and the fuzz target whatever it likes. Every
// refusal is an HttpError with its Polish detail, for the App's error net.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kalvon_core/web.hpp"

namespace kalvon_core::web::parser {

// What a head read from a client says.
struct RequestHead {
  std::string method;
  std::string target;   // as sent, with the query
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::string path;     // percent-decoded, without the query
  std::multimap<std::string, std::string> query;
  Headers headers;
  bool keep_alive = true;
};

// Where the head at the start of `in` ends (just past its empty line), or
// npos while it is not all there. `scanned` is how much of `in` an earlier
// call already searched; it is updated. Throws 414 when the request line,
// and 431 when the head, is longer than the limits allow.
std::size_t find_head_end(std::string_view in, std::size_t& scanned, std::size_t max_line, std::size_t max_head);

// Parses a whole head (request line, headers, its empty line).
RequestHead parse_head(std::string_view text, std::size_t max_headers);

// The body's length from Content-Length, 0 without it; refuses chunked
// framing (411) and lengths that are not one plain number (400).
std::uint64_t body_length(const Headers& headers);

// Optional white space around a header's value.
inline constexpr std::string_view OWS = " \t";

// Whether a comma-separated header value names `token` (any case).
bool has_token(std::string_view value, std::string_view token);

// A header line split at its first colon: the name before it and the value
// after it without OWS around it. None when there is no colon or the name is
// empty; whether the name is a token is the caller's rule.
struct HeaderLine {
  std::string_view name;
  std::string_view value;
};
std::optional<HeaderLine> split_header_line(std::string_view line);

HttpError missing_host();

}  // namespace kalvon_core::web::parser
