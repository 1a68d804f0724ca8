// The local client's reading of an answer (head, length, chunks, trailers),
// as a process on the probed port may send anything. The first byte of the
// input sets how many bytes each receive hands over, so the same answer is
// also read in pieces that split its lines and chunks anywhere.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "launcher/lokalny_klient.hpp"

using kalvon_core::lokalny_klient::ResponseStream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] == 0 ? SIZE_MAX : data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t total = input.size();
  std::size_t handed_out = 0;
  auto source = [&](char* buffer, std::size_t wanted) {
    const std::size_t n = std::min({wanted, piece, input.size()});
    std::memcpy(buffer, input.data(), n);
    input.remove_prefix(n);
    handed_out += n;
    return n;
  };
  try {
    ResponseStream answer(source);
    if (answer.status() < 100 || answer.status() > 999) std::abort();
    // The body never holds more than arrived, nor more than was asked for.
    const std::string body = answer.rest(1 << 16);
    if (body.size() > total || body.size() > (1 << 16)) std::abort();
  } catch (const std::runtime_error&) {
    // Not HTTP, or cut off (std::system_error is one of these): both are
    // what the client expects from a stranger on the port.
  }
  if (handed_out > total) std::abort();
  return 0;
}
