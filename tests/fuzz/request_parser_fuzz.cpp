// Fuzz target: the request parser on any bytes, read as a client's stream of
// pipelined requests. A refusal is an HttpError; anything else thrown, a
// crash or a sanitizer report is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/request_parser.hpp"

namespace parser = kalvon_core::web::parser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    while (!in.empty()) {
      in.remove_prefix(std::min(in.find_first_not_of("\r\n"), in.size()));
      std::size_t scanned = 0;
      // Fed as it might arrive: first a part, then the whole.
      if (parser::find_head_end(in.substr(0, in.size() / 2), scanned, 8 * 1024, 32 * 1024) !=
          std::string_view::npos)
        scanned = 0;
      const auto end = parser::find_head_end(in, scanned, 8 * 1024, 32 * 1024);
      if (end == std::string_view::npos) break;
      const auto head = parser::parse_head(in.substr(0, end), 100);
      const auto length = parser::body_length(head.headers);
      in.remove_prefix(end);
      in.remove_prefix(static_cast<std::size_t>(std::min<std::uint64_t>(length, in.size())));
    }
  } catch (const kalvon_core::web::HttpError&) {
  }
  return 0;
}
