// The request parser on bytes alone, without sockets: where a head ends,
// what it says, how long its body is, and what it refuses with which status
// and Polish detail.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/request_parser.hpp"

using namespace kalvon_core::web;

namespace {

constexpr std::size_t kMaxLine = 8 * 1024;
constexpr std::size_t kMaxHead = 32 * 1024;
constexpr std::size_t kMaxHeaders = 100;

const std::string kBadRequestLine = "Żądanie ma niepoprawny pierwszy wiersz — serwer programu nie umie go odczytać.";
const std::string kBadHeader = "Żądanie ma niepoprawny nagłówek — serwer programu nie umie go odczytać.";
const std::string kBadLength = "Żądanie podaje niepoprawną długość treści (nagłówek Content-Length).";
const std::string kChunked =
    "Treść wysyłana w częściach (Transfer-Encoding) nie jest obsługiwana — wyślij ją z nagłówkiem Content-Length.";
const std::string kTargetTooLong = "Adres w żądaniu jest za długi.";
const std::string kHeadTooLarge = "Nagłówki żądania są za duże albo jest ich za dużo.";
const std::string kVersion = "Ta wersja protokołu HTTP nie jest obsługiwana — serwer programu mówi HTTP/1.1.";

// The status and detail of the HttpError that `call` throws; 0 and "" when
// it throws none.
template <class Call>
std::pair<int, std::string> refusal(Call call) {
  try {
    call();
  } catch (const HttpError& e) {
    return {e.status, e.detail.get<std::string>()};
  }
  return {0, ""};
}

std::string many_headers(int count) {
  std::string head = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < count; ++i) head += "X-" + std::to_string(i) + ": a\r\n";
  return head + "\r\n";
}

}  // namespace

TEST(request_parser_test, finds_the_end_of_the_head_as_it_arrives) {
  const struct {
    std::string_view in;
    std::size_t end;  // npos: not all there yet
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27},
      {"GET / HTTP/1.1\nHost: a\n\nbody", 24},
      {"GET / HTTP/1.1\r\nHost: a\n\r\n", 26},
      {"GET / HTTP/1.1\r\nHost: a\r\n", std::string_view::npos},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", std::string_view::npos},
      {"", std::string_view::npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::size_t scanned = 0;
    EXPECT_EQ(parser::find_head_end(c.in, scanned, kMaxLine, kMaxHead), c.end);
    if (c.end == std::string_view::npos) {
      EXPECT_EQ(scanned, c.in.size());
    }
  }

  // Fed a byte at a time, the search goes on from where it stopped and
  // still sees an end of head split across two reads.
  const std::string_view whole = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  std::size_t scanned = 0;
  for (std::size_t n = 1; n < whole.size(); ++n)
    ASSERT_EQ(parser::find_head_end(whole.substr(0, n), scanned, kMaxLine, kMaxHead), std::string_view::npos) << n;
  EXPECT_EQ(parser::find_head_end(whole, scanned, kMaxLine, kMaxHead), whole.size());
}

TEST(request_parser_test, refuses_a_head_past_its_limits) {
  const std::string long_line = "GET /" + std::string(kMaxLine, 'a') + " HTTP/1.1\r\n";
  const std::string long_head = "GET / HTTP/1.1\r\nX: " + std::string(kMaxHead, 'a') + "\r\n\r\n";
  const struct {
    std::string in;
    int status;
    std::string detail;
  } cases[] = {
      // Refused before its line ends: a client need not send it all.
      {long_line.substr(0, kMaxLine + 1), 414, kTargetTooLong},
      {long_line + "\r\n", 414, kTargetTooLong},
      {long_head, 431, kHeadTooLarge},
      {long_head.substr(0, kMaxHead + 1), 431, kHeadTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    std::size_t scanned = 0;
    EXPECT_EQ(refusal([&] { parser::find_head_end(c.in, scanned, kMaxLine, kMaxHead); }),
              std::make_pair(c.status, c.detail));
  }
  // Right at the limits it is taken.
  const std::string at_limit = "GET /" + std::string(kMaxLine - 5, 'a') + "\nH: b\n\n";
  std::size_t scanned = 0;
  EXPECT_EQ(parser::find_head_end(at_limit, scanned, kMaxLine, kMaxHead), at_limit.size());
}

TEST(request_parser_test, reads_method_target_version_and_headers) {
  const struct {
    std::string_view head;
    std::string method, target, version, path;
    std::multimap<std::string, std::string> query;
    Headers headers;
    bool keep_alive;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/", "HTTP/1.1", "/", {}, {{"Host", "a"}}, true},
      // Bare line ends; OWS around values goes, inner spaces stay.
      {"POST /api/x HTTP/1.1\nHost:a\nX-Y: \t b c \t\n\n", "POST", "/api/x", "HTTP/1.1", "/api/x", {},
       {{"Host", "a"}, {"X-Y", "b c"}}, true},
      // The path is percent-decoded without the query; the query's parts
      // are decoded with "+" as a space, empty parts skipped.
      {"GET /a%20b/%C5%82?x=1+2&y=%C5%82&z&&=v&x=3 HTTP/1.1\r\n\r\n", "GET",
       "/a%20b/%C5%82?x=1+2&y=%C5%82&z&&=v&x=3", "HTTP/1.1", "/a b/ł",
       {{"x", "1 2"}, {"x", "3"}, {"y", "ł"}, {"z", ""}, {"", "v"}}, {}, true},
      // A "+" in the path is itself; a broken escape stays as sent.
      {"GET /a+b%zz HTTP/1.1\r\n\r\n", "GET", "/a+b%zz", "HTTP/1.1", "/a+b%zz", {}, {}, true},
      {"OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS", "*", "HTTP/1.1", "*", {}, {}, true},
      // Any token is a method; the router decides what it serves.
      {"M-SEARCH! / HTTP/1.1\r\n\r\n", "M-SEARCH!", "/", "HTTP/1.1", "/", {}, {}, true},
      // Keep-alive: HTTP/1.1 unless "close"; HTTP/1.0 only with "keep-alive",
      // as one token of the list, in any case.
      {"GET / HTTP/1.1\r\nConnection: Upgrade, CLOSE\r\n\r\n", "GET", "/", "HTTP/1.1", "/", {},
       {{"Connection", "Upgrade, CLOSE"}}, false},
      {"GET / HTTP/1.0\r\n\r\n", "GET", "/", "HTTP/1.0", "/", {}, {}, false},
      {"GET / HTTP/1.0\r\nconnection: Keep-Alive\r\n\r\n", "GET", "/", "HTTP/1.0", "/", {},
       {{"connection", "Keep-Alive"}}, true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive-ish\r\n\r\n", "GET", "/", "HTTP/1.0", "/", {},
       {{"Connection", "keep-alive-ish"}}, false},
      // A repeated header keeps every value, in order.
      {"GET / HTTP/1.1\r\nA: 1\r\na: 2\r\n\r\n", "GET", "/", "HTTP/1.1", "/", {}, {{"A", "1"}, {"a", "2"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const auto head = parser::parse_head(c.head, kMaxHeaders);
    EXPECT_EQ(head.method, c.method);
    EXPECT_EQ(head.target, c.target);
    EXPECT_EQ(head.version, c.version);
    EXPECT_EQ(head.path, c.path);
    EXPECT_EQ(head.query, c.query);
    EXPECT_EQ(std::vector(head.headers.begin(), head.headers.end()),
              std::vector(c.headers.begin(), c.headers.end()));
    EXPECT_EQ(head.keep_alive, c.keep_alive);
  }
  // Header names compare in any case.
  const auto head = parser::parse_head("GET / HTTP/1.1\r\ncontent-LENGTH: 3\r\n\r\n", kMaxHeaders);
  EXPECT_EQ(head.headers.count("Content-Length"), 1u);
}

TEST(request_parser_test, refuses_a_head_it_cannot_read_with_its_status) {
  const struct {
    std::string head;
    int status;
    std::string detail;
  } cases[] = {
      {"\r\n", 400, kBadRequestLine},
      {"GET /\r\n\r\n", 400, kBadRequestLine},
      {"GET  / HTTP/1.1\r\n\r\n", 400, kBadRequestLine},
      {"GET / HTTP/1.1 x\r\n\r\n", 400, kBadRequestLine},
      {" / HTTP/1.1\r\n\r\n", 400, kBadRequestLine},
      {"G(T / HTTP/1.1\r\n\r\n", 400, kBadRequestLine},
      {"GET x HTTP/1.1\r\n\r\n", 400, kBadRequestLine},
      {"GET http://a/ HTTP/1.1\r\n\r\n", 400, kBadRequestLine},
      {"GET /a\tb HTTP/1.1\r\n\r\n", 400, kBadRequestLine},
      {"GET /a\x7f HTTP/1.1\r\n\r\n", 400, kBadRequestLine},
      {"GET / http/1.1\r\n\r\n", 400, kBadRequestLine},
      {"GET / HTTP/1.10\r\n\r\n", 400, kBadRequestLine},
      // A version of HTTP that is not ours has its own answer.
      {"GET / HTTP/2.0\r\n\r\n", 505, kVersion},
      {"GET / HTTP/0.9\r\n\r\n", 505, kVersion},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", 400, kBadHeader},
      {"GET / HTTP/1.1\r\n: empty name\r\n\r\n", 400, kBadHeader},
      // A space before the colon, or a line folded onto the one before.
      {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400, kBadHeader},
      {"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", 400, kBadHeader},
      {"GET / HTTP/1.1\r\nX: a\x01" "b\r\n\r\n", 400, kBadHeader},
      {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", 400, kBadHeader},
      {many_headers(101), 431, kHeadTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(refusal([&] { parser::parse_head(c.head, kMaxHeaders); }), std::make_pair(c.status, c.detail));
  }
  // A tab inside a value is white space, and the last header allowed is taken.
  EXPECT_EQ(refusal([] { parser::parse_head("GET / HTTP/1.1\r\nX: a\tb\r\n\r\n", kMaxHeaders); }).first, 0);
  EXPECT_EQ(refusal([] { parser::parse_head(many_headers(100), kMaxHeaders); }).first, 0);
}

TEST(request_parser_test, frames_the_body_by_content_length_alone) {
  const struct {
    Headers headers;
    int status;  // 0: taken
    std::uint64_t length;
  } cases[] = {
      // Without either header there is no body, whatever the method.
      {{}, 0, 0},
      {{{"Content-Length", "0"}}, 0, 0},
      {{{"content-length", "1048576"}}, 0, 1048576},
      {{{"Content-Length", "999999999999999999"}}, 0, 999999999999999999u},
      {{{"Content-Length", "007"}}, 0, 7},
      // The same length twice is one length; two lengths are none.
      {{{"Content-Length", "5"}, {"Content-Length", "5"}}, 0, 5},
      {{{"Content-Length", "5"}, {"Content-Length", "6"}}, 400, 0},
      {{{"Content-Length", ""}}, 400, 0},
      {{{"Content-Length", "-1"}}, 400, 0},
      {{{"Content-Length", "+5"}}, 400, 0},
      {{{"Content-Length", "5 "}}, 400, 0},
      {{{"Content-Length", "0x10"}}, 400, 0},
      {{{"Content-Length", "1e3"}}, 400, 0},
      {{{"Content-Length", "5,5"}}, 400, 0},
      {{{"Content-Length", "1000000000000000000"}}, 400, 0},
      // Chunked framing is refused, also beside a length.
      {{{"Transfer-Encoding", "chunked"}}, 411, 0},
      {{{"Transfer-Encoding", "identity"}, {"Content-Length", "5"}}, 411, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "-" : c.headers.begin()->second);
    std::uint64_t length = 0;
    const auto [status, detail] = refusal([&] { length = parser::body_length(c.headers); });
    EXPECT_EQ(status, c.status);
    const std::string expected_detail = c.status == 400 ? kBadLength : c.status == 411 ? kChunked : "";
    EXPECT_EQ(detail, expected_detail);
    EXPECT_EQ(length, c.length);
  }
}

TEST(request_parser_test, splits_header_lines_and_token_lists) {
  const struct {
    std::string_view line;
    bool split;
    std::string_view name, value;
  } lines[] = {
      {"Host: a", true, "Host", "a"},
      {"X:\t a: b \t", true, "X", "a: b"},
      {"X:", true, "X", ""},
      {"X y: z", true, "X y", "z"},  // whether the name is a token is the caller's rule
      {": a", false, "", ""},
      {"no colon", false, "", ""},
  };
  for (const auto& c : lines) {
    SCOPED_TRACE(c.line);
    const auto header = parser::split_header_line(c.line);
    ASSERT_EQ(header.has_value(), c.split);
    if (!header) continue;
    EXPECT_EQ(header->name, c.name);
    EXPECT_EQ(header->value, c.value);
  }

  const struct {
    std::string_view value, token;
    bool has;
  } tokens[] = {
      {"100-continue", "100-continue", true},
      {"Keep-Alive, Upgrade", "upgrade", true},
      {" a ,\tb\t, c", "b", true},
      {"keep-alive-ish", "keep-alive", false},
      {"close;x", "close", false},
      {"", "close", false},
  };
  for (const auto& c : tokens) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parser::has_token(c.value, c.token), c.has);
  }
}
