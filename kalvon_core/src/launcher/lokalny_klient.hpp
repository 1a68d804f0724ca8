// The local HTTP client: requests from the launcher (health probe, hand-off)
// and from the desktop bridge (downloads) to this tool's own server on
// 127.0.0.1. It connects to the loopback address itself and reads no proxy
// setting of the system or the environment, so no request can leave the
// computer through a proxy. It speaks the HTTP/1.1 our server speaks: one
// request per connection, bodies by length, in chunks or up to the close.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

#include "kalvon_core/web.hpp"
#include "platform/platform.hpp"

namespace kalvon_core::lokalny_klient {

// A whole answer.
struct Odpowiedz {
  int status = 0;
  web::Headers headers;
  std::string body;
};

// Where an answer's bytes come from: up to `size` bytes into `buffer`, 0 at
// the end of the connection. Throws std::system_error when it fails or times
// out.
using ByteSource = std::function<std::size_t(char* buffer, std::size_t size)>;

class ResponseStream;

// Lets another thread cut off requests in flight (a window that closes while
// a download waits on its answer): przerwij() ends every connection of the
// requests made with this object, and every later request fails at once.
class Przerwanie {
 public:
  void przerwij();
  bool przerwane() const;

 private:
  friend class ResponseStream;
  friend class Dolaczenie;
  // False when already cut off; then the connection is not taken in.
  bool dolacz(platform::LocalConnection* polaczenie);
  void odlacz(platform::LocalConnection* polaczenie);

  mutable std::mutex mutex_;
  bool przerwane_ = false;
  std::vector<platform::LocalConnection*> polaczenia_;
};

// An answer whose head has been read and whose body is read piece by piece.
// The connection is closed when the object goes away, read or not.
class ResponseStream {
 public:
  // Reads the answer's head from `source`. Throws std::system_error when the
  // source fails and std::runtime_error when the answer is no HTTP.
  explicit ResponseStream(ByteSource source);
  // The same from `connection`, by its deadline. With `read_timeout` each
  // later read of the body has that long afresh (a download's body takes as
  // long as its file needs); without it the connection's deadline bounds the
  // whole answer. `interruption`, when given, has taken the connection in
  // already and lets it go when this object goes away.
  ResponseStream(std::unique_ptr<platform::LocalConnection> connection,
                 std::optional<std::chrono::milliseconds> read_timeout, Przerwanie* interruption = nullptr);
  ~ResponseStream();
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  int status() const { return status_; }
  const web::Headers& headers() const { return headers_; }
  // The first value of header `name`, or the empty text.
  std::string header(std::string_view name) const;
  // Reads up to `size` bytes of the body into `buffer`; 0 at its end.
  // Throws std::system_error when the connection fails or times out, and
  // also when it ends before the body does.
  std::size_t read(char* buffer, std::size_t size);
  // The rest of the body, at most `limit` bytes.
  std::string rest(std::size_t limit);
  // Ends the connection: a read waiting in another thread fails at once.
  void interrupt() {
    if (connection_) connection_->interrupt();
  }

 private:
  std::size_t receive(char* buffer, std::size_t size);
  std::size_t fetch(char* buffer, std::size_t size);
  std::string line();
  void read_head();
  void next_chunk();

  std::unique_ptr<platform::LocalConnection> connection_;  // none when reading from source_
  std::optional<std::chrono::milliseconds> read_timeout_;
  ByteSource source_;
  Przerwanie* interruption_ = nullptr;
  std::string buffer_;        // received, not yet handed out
  std::size_t position_ = 0;  // start of what buffer_ still holds
  int status_ = 0;
  web::Headers headers_;
  bool chunked_ = false;  // chunked transfer coding
  std::optional<std::uint64_t> remaining_;  // of the body (or of the chunk); none: up to the close
  bool ended_ = false;
};

// Sends `method` `path` (with `body` when it is not empty) to
// 127.0.0.1:`port` and reads the answer's head. `timeout` bounds all of it
// (connecting, sending, the head) and then each read of the body. Nothing
// when no answer can be had at all (refused, timed out, cut off, not HTTP,
// cut off by `przerwanie`).
// Bytes of `path` that may not stand in a request line are percent-encoded,
// so a path can never add headers or requests of its own.
std::unique_ptr<ResponseStream> zapytaj(int port, std::string_view method, std::string_view path,
                                        std::string_view body, std::chrono::milliseconds timeout,
                                        Przerwanie* przerwanie = nullptr);

// GET and POST with the whole body read (at most 16 MiB; a longer one, like
// every failure, gives nothing). `timeout` bounds the whole request, the
// body included.
std::optional<Odpowiedz> get(int port, std::string_view path, std::chrono::milliseconds timeout);
std::optional<Odpowiedz> post(int port, std::string_view path, std::string_view body,
                              std::chrono::milliseconds timeout);

}  // namespace kalvon_core::lokalny_klient
