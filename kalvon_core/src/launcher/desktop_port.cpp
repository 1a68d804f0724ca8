// The health probe over the local HTTP client, and the launcher's port
// choice, made once per start before the own server exists:
//  1. a copy of this tool for this user answering on the default port is
//     used as it is;
//  2. a port set by hand is never replaced;
//  3. a copy answering on the port saved in the port file is used as it is;
//  4. a free default port is taken, and the port file goes away;
//  5. a free saved port within the range is taken again;
//  6. else the first free port after the default is taken and saved, so the
//     next start looks there first;
//  7. with nothing free the default port stays, and the start fails there.
// Liveness is always tested before any bind, since a running copy holds the
// port it answers on.
#include "launcher/desktop_port.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "kalvon_core/product.hpp"
#include "kalvon_core/utf8_paths.hpp"
#include "launcher/desktop_state.hpp"
#include "launcher/lokalny_klient.hpp"
#include "platform/platform.hpp"
#include "tekst.hpp"

namespace kalvon_core::desktop_shell {
namespace {

constexpr int ZAKRES = 20;

// Sets PORT for the length of a scope: the health probe always asks the
// launcher's current port.
class TymczasowyPort {
 public:
  explicit TymczasowyPort(int port) : poprzedni_(stan().PORT) { stan().PORT = port; }
  ~TymczasowyPort() { stan().PORT = poprzedni_; }
  TymczasowyPort(const TymczasowyPort&) = delete;
  TymczasowyPort& operator=(const TymczasowyPort&) = delete;

 private:
  int poprzedni_;
};

// The health answer when this tool, started by this user, answers on `p`.
// A server that does not name its product is taken for this tool only on
// the default port, where older copies of it ran.
std::optional<json> zyje(int p, int domyslny) {
  std::optional<json> answer;
  {
    TymczasowyPort port(p);
    answer = alive(std::chrono::milliseconds(800));
  }
  if (!odpowiedz_tego_konta(answer)) return std::nullopt;
  const auto product = answer->find("product");
  if (product != answer->end() ? *product == produkt().slug : p == domyslny) return answer;
  return std::nullopt;
}

bool uzywalny_zapisany(std::optional<int> zapisany) { return zapisany && *zapisany != 0; }

// Writing and deleting the port file are housekeeping: a failure leaves the
// next start without a saved port, nothing worse.
void zapisz_plik_portu(int port) {
  try {
    zapisz_plik_stanu(_plik_portu(), std::to_string(port));
  } catch (const std::exception&) {
  }
}

}  // namespace

// --- Health probe

bool port_tcp(int port) { return port >= 1 && port <= 65535; }

bool odpowiedz_tego_konta(const std::optional<json>& answer) {
  if (!answer || !answer->is_object() || answer->empty()) return false;
  const auto konto = answer->find("konto");
  return konto == answer->end() || *konto == product::znak_konta();
}

std::optional<json> alive(std::chrono::milliseconds timeout) {
  if (!port_tcp(stan().PORT)) return std::nullopt;
  const auto res = lokalny_klient::get(stan().PORT, "/api/health", timeout);
  if (!res || res->status >= 400) return std::nullopt;
  json answer = parse_untrusted(res->body);
  if (!answer.is_object()) return std::nullopt;
  return answer;
}

// --- Port choice

WyborPortu wybierz_port(int domyslny, bool jawny, std::optional<int> zapisany,
                        const std::function<bool(int)>& zyje, const std::function<bool(int)>& zajety,
                        int zakres) {
  if (zyje(domyslny)) return {domyslny, true, false};
  if (jawny) return {domyslny, false, false};
  const bool jest_zapisany = uzywalny_zapisany(zapisany);
  if (jest_zapisany && *zapisany != domyslny && zyje(*zapisany)) return {*zapisany, true, false};
  if (!zajety(domyslny)) return {domyslny, false, false};
  if (jest_zapisany && *zapisany > domyslny && *zapisany <= domyslny + zakres && !zajety(*zapisany))
    return {*zapisany, false, false};
  for (int p = domyslny + 1; p <= domyslny + zakres; ++p)
    if (!zajety(p)) return {p, false, true};
  return {domyslny, false, false};
}

bool _port_zajety(int port) {
  // The window always talks to 127.0.0.1: with the server on all
  // interfaces, a program that holds the loopback address alone would get
  // those connections on some systems, so both addresses must be free.
  const std::string host = stan().HOST.empty() ? "127.0.0.1" : stan().HOST;
  if (!platform::can_bind(host, port)) return true;
  return host != "127.0.0.1" && !platform::can_bind("127.0.0.1", port);
}

std::string _plik_portu() { return utf8_text(utf8_path(support_dir()) / "port.txt"); }

std::optional<int> _zapisany_port() {
  std::string text;
  try {
    std::ifstream in(utf8_path(_plik_portu()), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::string_view number = przytnij(text);
  if (number.empty()) return std::nullopt;
  const char* begin = number.data();
  const char* end = number.data() + number.size();
  if (*begin == '+') ++begin;
  int port = 0;
  const auto [rest, error] = std::from_chars(begin, end, port);
  // Only a real port number is a saved port: anything else would be probed
  // or listened on as some other port.
  if (error != std::errc() || rest != end || port <= 0 || port > 65535) return std::nullopt;
  return port;
}

int _ustal_port(bool jawny) {
  const int domyslny = stan().PORT;
  const WyborPortu wybor = wybierz_port(
      domyslny, jawny, _zapisany_port(), [domyslny](int p) { return zyje(p, domyslny).has_value(); },
      _port_zajety, ZAKRES);
  if (wybor.zapisz) {
    _log(fmt::format("Port {} zajmuje inny program — {} uruchamia się na porcie {}.", domyslny,
                     stan().APP_NAME, wybor.port));
    zapisz_plik_portu(wybor.port);
  } else if (wybor.port == domyslny && !wybor.dziala) {
    usun_plik_stanu(_plik_portu());
  }
  // setup_env() wrote the default port there; the hosted application and
  // the programs it starts must see the port of this run.
  if (wybor.port != domyslny) platform::set_env(produkt().env_name("PORT"), std::to_string(wybor.port));
  return wybor.port;
}

}  // namespace kalvon_core::desktop_shell
