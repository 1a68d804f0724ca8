// The local HTTP client over a loopback connection of the platform layer.
#include "launcher/lokalny_klient.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "tekst.hpp"
#include "web/request_parser.hpp"

namespace kalvon_core::lokalny_klient {
namespace {

// The head of an answer of our own server is small; anything beyond this is
// not an answer of it.
constexpr std::size_t NAGLOWEK_MAKS = 64 * 1024;
constexpr std::size_t CALOSC_MAKS = 16 * 1024 * 1024;

[[noreturn]] void nie_http() { throw std::runtime_error("answer is not HTTP"); }

[[noreturn]] void urwane() {
  throw std::system_error(std::make_error_code(std::errc::connection_aborted), "answer cut off");
}

// Without OWS around it, nor a carriage return left at its end.
std::string_view bez_spacji(std::string_view tekst) {
  return przytnij_koniec(przytnij(tekst, web::parser::OWS), " \t\r");
}

// A path for the request line: every byte that may not stand there
// (controls, space, non-ASCII, quotes and the like) percent-encoded; the
// delimiters and "%" stay, so an address already encoded passes unchanged.
std::string sciezka_zadania(std::string_view path) {
  const std::string wynik = percent_encode(path, REQUEST_TARGET_KEPT);
  return wynik.empty() || wynik.front() != '/' ? "/" + wynik : wynik;
}

}  // namespace

ResponseStream::ResponseStream(ByteSource source) : source_(std::move(source)) { read_head(); }

void Przerwanie::przerwij() {
  std::lock_guard lock(mutex_);
  przerwane_ = true;
  for (auto* polaczenie : polaczenia_) polaczenie->interrupt();
}

bool Przerwanie::przerwane() const {
  std::lock_guard lock(mutex_);
  return przerwane_;
}

bool Przerwanie::dolacz(platform::LocalConnection* polaczenie) {
  std::lock_guard lock(mutex_);
  if (przerwane_) return false;
  polaczenia_.push_back(polaczenie);
  return true;
}

void Przerwanie::odlacz(platform::LocalConnection* polaczenie) {
  std::lock_guard lock(mutex_);
  std::erase(polaczenia_, polaczenie);
}

// A connection taken into a Przerwanie until the request has its
// ResponseStream, which lets it go from then on; let go here when the
// request fails before.
class Dolaczenie {
 public:
  Dolaczenie(Przerwanie* przerwanie, platform::LocalConnection* polaczenie)
      : przerwanie_(przerwanie), polaczenie_(polaczenie) {}
  ~Dolaczenie() {
    if (przerwanie_ && wziete_) przerwanie_->odlacz(polaczenie_);
  }
  Dolaczenie(const Dolaczenie&) = delete;
  Dolaczenie& operator=(const Dolaczenie&) = delete;
  // False when the requests are cut off already.
  bool wez() { return wziete_ = !przerwanie_ || przerwanie_->dolacz(polaczenie_); }
  void oddaj() { przerwanie_ = nullptr; }

 private:
  Przerwanie* przerwanie_;
  platform::LocalConnection* polaczenie_;
  bool wziete_ = false;
};

ResponseStream::ResponseStream(std::unique_ptr<platform::LocalConnection> connection,
                               std::optional<std::chrono::milliseconds> read_timeout, Przerwanie* interruption)
    : connection_(std::move(connection)), read_timeout_(read_timeout), interruption_(interruption) {
  try {
    read_head();
  } catch (...) {
    if (interruption_) interruption_->odlacz(connection_.get());
    throw;
  }
}

ResponseStream::~ResponseStream() {
  if (interruption_) interruption_->odlacz(connection_.get());
}

std::string ResponseStream::header(std::string_view name) const {
  const auto it = headers_.find(std::string(name));
  return it == headers_.end() ? std::string() : it->second;
}

// Up to `size` bytes of what the connection brings, what is buffered first.
std::size_t ResponseStream::receive(char* buffer, std::size_t size) {
  if (position_ < buffer_.size()) {
    const std::size_t n = std::min(size, buffer_.size() - position_);
    buffer_.copy(buffer, n, position_);
    position_ += n;
    if (position_ == buffer_.size()) {
      buffer_.clear();
      position_ = 0;
    }
    return n;
  }
  return fetch(buffer, size);
}

// Past the buffer: straight from the connection or the source.
std::size_t ResponseStream::fetch(char* buffer, std::size_t size) {
  return connection_ ? connection_->receive(buffer, size) : source_(buffer, size);
}

// One line ending in CRLF (or LF), without its ending.
std::string ResponseStream::line() {
  std::string wynik;
  for (;;) {
    char c;
    if (receive(&c, 1) == 0) urwane();
    if (c == '\n') break;
    wynik += c;
    if (wynik.size() > NAGLOWEK_MAKS) nie_http();
  }
  if (!wynik.empty() && wynik.back() == '\r') wynik.pop_back();
  return wynik;
}

void ResponseStream::read_head() {
  // The head arrives in as few reads as the network allows; what follows it
  // stays in the buffer for the body.
  std::size_t koniec;
  while ((koniec = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (buffer_.size() > NAGLOWEK_MAKS) nie_http();
    char kawalek[16 * 1024];
    const std::size_t n = fetch(kawalek, sizeof kawalek);
    if (n == 0) {
      if (buffer_.empty()) urwane();
      nie_http();
    }
    buffer_.append(kawalek, n);
  }
  const std::string glowa = buffer_.substr(0, koniec);
  position_ = koniec + 4;

  std::string_view rest = glowa;
  const auto koniec_linii = rest.find("\r\n");
  const std::string_view pierwsza = rest.substr(0, koniec_linii);
  rest = koniec_linii == std::string_view::npos ? std::string_view() : rest.substr(koniec_linii + 2);
  if (!pierwsza.starts_with("HTTP/1.") || pierwsza.size() < 12 || pierwsza[8] != ' ') nie_http();
  const auto [dalej, blad] = std::from_chars(pierwsza.data() + 9, pierwsza.data() + 12, status_);
  if (blad != std::errc() || dalej != pierwsza.data() + 12 || status_ < 100 || status_ > 999 ||
      (pierwsza.size() > 12 && pierwsza[12] != ' '))
    nie_http();

  while (!rest.empty()) {
    const auto nl = rest.find("\r\n");
    const std::string_view wiersz = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 2);
    const auto naglowek = web::parser::split_header_line(wiersz);
    if (!naglowek) nie_http();
    headers_.emplace(std::string(naglowek->name), std::string(bez_spacji(naglowek->value)));
  }

  if (status_ == 204 || status_ == 304 || status_ < 200) {
    ended_ = true;
  } else if (rowne_bez_wielkosci(bez_spacji(header("Transfer-Encoding")), "chunked")) {
    chunked_ = true;
    remaining_ = 0;
  } else if (const std::string dlugosc = header("Content-Length"); !dlugosc.empty()) {
    std::uint64_t n = 0;
    const auto [koniec_liczby, blad_liczby] = std::from_chars(dlugosc.data(), dlugosc.data() + dlugosc.size(), n);
    if (blad_liczby != std::errc() || koniec_liczby != dlugosc.data() + dlugosc.size()) nie_http();
    remaining_ = n;
    ended_ = n == 0;
  }
}

// The size line of the next chunk (after the end of the one before).
void ResponseStream::next_chunk() {
  std::string rozmiar = line();
  if (rozmiar.empty()) rozmiar = line();  // the CRLF that closes the chunk before
  const auto srednik = rozmiar.find(';');
  const std::string_view liczba = bez_spacji(std::string_view(rozmiar).substr(0, srednik));
  std::uint64_t n = 0;
  const auto [koniec_liczby, blad] = std::from_chars(liczba.data(), liczba.data() + liczba.size(), n, 16);
  if (liczba.empty() || blad != std::errc() || koniec_liczby != liczba.data() + liczba.size()) urwane();
  if (n == 0) {
    while (!line().empty()) {
    }  // trailers
    ended_ = true;
  }
  remaining_ = n;
}

std::size_t ResponseStream::read(char* buffer, std::size_t size) {
  if (ended_ || size == 0) return 0;
  if (connection_ && read_timeout_) connection_->set_deadline(std::chrono::steady_clock::now() + *read_timeout_);
  if (chunked_ && *remaining_ == 0) {
    next_chunk();
    if (ended_) return 0;
  }
  const std::size_t chce = remaining_ ? static_cast<std::size_t>(std::min<std::uint64_t>(size, *remaining_)) : size;
  const std::size_t n = receive(buffer, chce);
  if (n == 0) {
    // Without a length the body ends with the connection; with one, an
    // early end is a cut-off answer, never a shorter file.
    if (remaining_) urwane();
    ended_ = true;
    return 0;
  }
  if (remaining_) {
    *remaining_ -= n;
    if (!chunked_ && *remaining_ == 0) ended_ = true;
  }
  return n;
}

std::string ResponseStream::rest(std::size_t limit) {
  std::string wynik;
  char kawalek[64 * 1024];
  while (wynik.size() < limit) {
    const std::size_t n = read(kawalek, std::min(sizeof kawalek, limit - wynik.size()));
    if (n == 0) break;
    wynik.append(kawalek, n);
  }
  return wynik;
}

namespace {

// The request, sent by `deadline`, and the head of its answer, read by then.
std::unique_ptr<ResponseStream> otworz(int port, std::string_view method, std::string_view path,
                                       std::string_view body, platform::LocalConnection::Deadline deadline,
                                       std::optional<std::chrono::milliseconds> czas_odczytu,
                                       Przerwanie* przerwanie = nullptr) {
  try {
    auto polaczenie = std::make_unique<platform::LocalConnection>(port, deadline);
    Dolaczenie dolaczenie(przerwanie, polaczenie.get());
    if (!dolaczenie.wez()) return nullptr;
    std::string zadanie = fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nAccept-Encoding: identity\r\n", method,
        sciezka_zadania(path), port);
    if (!body.empty() || method == "POST") zadanie += fmt::format("Content-Length: {}\r\n", body.size());
    zadanie += "\r\n";
    zadanie += body;
    polaczenie->send_all(zadanie);
    auto strumien = std::make_unique<ResponseStream>(std::move(polaczenie), czas_odczytu, przerwanie);
    dolaczenie.oddaj();
    return strumien;
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::optional<Odpowiedz> calosc(std::unique_ptr<ResponseStream> strumien) {
  if (!strumien) return std::nullopt;
  try {
    Odpowiedz odpowiedz{strumien->status(), strumien->headers(), strumien->rest(CALOSC_MAKS + 1)};
    if (odpowiedz.body.size() > CALOSC_MAKS) return std::nullopt;
    return odpowiedz;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::unique_ptr<ResponseStream> zapytaj(int port, std::string_view method, std::string_view path,
                                        std::string_view body, std::chrono::milliseconds timeout,
                                        Przerwanie* przerwanie) {
  return otworz(port, method, path, body, std::chrono::steady_clock::now() + timeout, timeout, przerwanie);
}

std::optional<Odpowiedz> get(int port, std::string_view path, std::chrono::milliseconds timeout) {
  return calosc(otworz(port, "GET", path, {}, std::chrono::steady_clock::now() + timeout, std::nullopt));
}

std::optional<Odpowiedz> post(int port, std::string_view path, std::string_view body,
                              std::chrono::milliseconds timeout) {
  return calosc(otworz(port, "POST", path, body, std::chrono::steady_clock::now() + timeout, std::nullopt));
}

}  // namespace kalvon_core::lokalny_klient
