// Network access through the real program, with devices of a network of
// the test's own: a network namespace joined to this computer by a veth
// pair, the program listening on all interfaces, and requests sent from
// addresses inside the namespace only. Needs root and `ip`; skips otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "kalvon_core/parowanie.hpp"
#include "kalvon_core/web.hpp"
#include "support/e2e.hpp"

using kalvon_core::json;
using namespace kalvon_test;
namespace parowanie = kalvon_core::parowanie;

namespace {

// Runs a command (no shell), its output discarded; its exit status.
int uruchom(const std::vector<std::string>& argumenty) {
  std::vector<char*> argv;
  for (const auto& a : argumenty) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t akcje;
  posix_spawn_file_actions_init(&akcje);
  posix_spawn_file_actions_addopen(&akcje, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&akcje, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &akcje, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&akcje);
  if (rc != 0) return 127;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

bool jest_ip() { return uruchom({"ip", "-V"}) == 0; }

// A network namespace and a veth pair with names and a /29 of this run
// alone (from the process id), so parallel runs never meet; removed when
// the object goes, also after a failed check.
class SiecTestowa {
 public:
  SiecTestowa() {
    usun_pozostale();
    const auto pid = static_cast<unsigned>(getpid());
    nazwa_ = "kvpar" + std::to_string(pid);
    veth_ = "kvp" + std::to_string(pid) + "a";
    const std::string druga = "kvp" + std::to_string(pid) + "b";
    const unsigned blok = pid % 8192;  // 8192 blocks of 8 in 10.213.0.0/16
    prefiks_ = "10.213." + std::to_string(blok / 32) + ".";
    baza_ = (blok % 32) * 8;
    const std::vector<std::vector<std::string>> kroki = {
        {"ip", "netns", "add", nazwa_},
        {"ip", "link", "add", veth_, "type", "veth", "peer", "name", druga},
        {"ip", "link", "set", druga, "netns", nazwa_},
        {"ip", "addr", "add", adres(1) + "/29", "dev", veth_},
        {"ip", "link", "set", veth_, "up"},
        {"ip", "-n", nazwa_, "addr", "add", adres(2) + "/29", "dev", druga},
        {"ip", "-n", nazwa_, "addr", "add", adres(3) + "/29", "dev", druga},
        {"ip", "-n", nazwa_, "addr", "add", adres(4) + "/29", "dev", druga},
        {"ip", "-n", nazwa_, "link", "set", druga, "up"},
        {"ip", "-n", nazwa_, "link", "set", "lo", "up"},
    };
    for (const auto& krok : kroki) {
      if (uruchom(krok) != 0) {
        blad_ = "nie udało się: ";
        for (const auto& k : krok) blad_ += k + " ";
        return;
      }
    }
  }
  ~SiecTestowa() {
    uruchom({"ip", "link", "del", veth_});
    uruchom({"ip", "netns", "del", nazwa_});
  }
  SiecTestowa(const SiecTestowa&) = delete;
  SiecTestowa& operator=(const SiecTestowa&) = delete;

  const std::string& blad() const { return blad_; }
  // This computer's side is .1; the devices in the namespace are .2, .3, .4.
  std::string adres(unsigned n) const { return prefiks_ + std::to_string(baza_ + n); }
  std::string sciezka() const { return "/run/netns/" + nazwa_; }

 private:
  // A run killed before its end (a time limit) leaves its namespace and
  // veth behind: those of processes that no longer exist are removed.
  static void usun_pozostale() {
    std::error_code ec;
    for (const auto& wpis : std::filesystem::directory_iterator("/run/netns", ec)) {
      const std::string nazwa = wpis.path().filename().string();
      if (nazwa.rfind("kvpar", 0) != 0) continue;
      const std::string pid = nazwa.substr(5);
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (kill(static_cast<pid_t>(std::stol(pid)), 0) == 0 || errno != ESRCH) continue;
      uruchom({"ip", "link", "del", "kvp" + pid + "a"});
      uruchom({"ip", "netns", "del", nazwa});
    }
  }

  std::string nazwa_, veth_, prefiks_, blad_;
  unsigned baza_ = 0;
};

struct Odpowiedz {
  int status = 0;
  std::string naglowki;
  std::string tresc;
  json detail() const { return json::parse(tresc, nullptr, false).value("detail", json()); }
};

// One HTTP request from the device at `zrodlo` inside the namespace to
// `cel`:`port`. The request runs on a thread that joins the namespace, so
// its socket lives there; this thread stays where it is.
Odpowiedz zapytaj(const SiecTestowa& siec, const std::string& zrodlo, const std::string& cel, int port,
                  const std::string& metoda, const std::string& sciezka, const std::string& tresc = "",
                  const std::string& ciastko = "") {
  Odpowiedz odp;
  std::string blad;
  std::thread watek([&] {
    const int ns = open(siec.sciezka().c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      blad = "setns";
      if (ns >= 0) close(ns);
      return;
    }
    close(ns);
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in tu{};
    tu.sin_family = AF_INET;
    inet_pton(AF_INET, zrodlo.c_str(), &tu.sin_addr);
    sockaddr_in tam{};
    tam.sin_family = AF_INET;
    tam.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, cel.c_str(), &tam.sin_addr);
    timeval czas{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &czas, sizeof czas);
    if (bind(s, reinterpret_cast<sockaddr*>(&tu), sizeof tu) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&tam), sizeof tam) != 0) {
      blad = std::string("connect: ") + std::strerror(errno);
      close(s);
      return;
    }
    std::string zadanie = metoda + " " + sciezka + " HTTP/1.1\r\nHost: " + cel + ":" + std::to_string(port) +
                          "\r\nConnection: close\r\nContent-Length: " + std::to_string(tresc.size()) + "\r\n";
    if (!tresc.empty()) zadanie += "Content-Type: application/json\r\n";
    if (!ciastko.empty()) zadanie += "Cookie: " + ciastko + "\r\n";
    zadanie += "\r\n" + tresc;
    send(s, zadanie.data(), zadanie.size(), MSG_NOSIGNAL);
    std::string calosc;
    char bufor[4096];
    for (ssize_t n; (n = recv(s, bufor, sizeof bufor, 0)) > 0;) calosc.append(bufor, static_cast<std::size_t>(n));
    close(s);
    const auto koniec = calosc.find("\r\n\r\n");
    if (calosc.size() < 12 || koniec == std::string::npos) {
      blad = "no answer: " + calosc;
      return;
    }
    odp.status = std::stoi(calosc.substr(9, 3));
    odp.naglowki = calosc.substr(0, koniec);
    odp.tresc = calosc.substr(koniec + 4);
  });
  watek.join();
  if (!blad.empty()) ADD_FAILURE() << metoda << " " << sciezka << " from " << zrodlo << ": " << blad;
  return odp;
}

// "name=value" of the Set-Cookie header, or empty.
std::string ciastko_z(const Odpowiedz& odp) {
  const auto od = odp.naglowki.find("Set-Cookie: ");
  if (od == std::string::npos) return "";
  const auto wartosc = odp.naglowki.substr(od + 12, odp.naglowki.find("\r\n", od) - od - 12);
  return wartosc.substr(0, wartosc.find(';'));
}

std::string naglowek_ciastka(const Odpowiedz& odp) {
  const auto od = odp.naglowki.find("Set-Cookie: ");
  return od == std::string::npos ? "" : odp.naglowki.substr(od, odp.naglowki.find("\r\n", od) - od);
}

json pair_body(const std::string& kod, const std::string& nazwa) { return {{"kod", kod}, {"nazwa", nazwa}}; }

}  // namespace

TEST(siec_e2e, only_paired_devices_of_the_network_get_an_answer) {
  if (geteuid() != 0) GTEST_SKIP() << "This test makes a network namespace of its own, which needs root; skipped.";
  if (!jest_ip()) GTEST_SKIP() << "This test needs the command `ip` (Debian package iproute2); skipped.";
  SiecTestowa siec;
  ASSERT_EQ(siec.blad(), "") << "the test's own network could not be made";

  Home home;
  const int port = free_port();
  Program run(home, {{"ARKADON_PORT", std::to_string(port)}, {"ARKADON_HOST", "0.0.0.0"}});
  ASSERT_TRUE(health_body(port)) << run.output();
  httplib::Client lokalny("127.0.0.1", port);
  lokalny.set_read_timeout(10);

  const std::string serwer = siec.adres(1);
  const std::string zgadujacy = siec.adres(2), drukarnia = siec.adres(3), obcy = siec.adres(4);
  auto z = [&](const std::string& zrodlo, const std::string& metoda, const std::string& sciezka,
               const std::string& tresc = "", const std::string& ciastko = "") {
    return zapytaj(siec, zrodlo, serwer, port, metoda, sciezka, tresc, ciastko);
  };

  // Unpaired: every route refused with the sentence that says where the code
  // is; the start page is the pairing page.
  for (const auto& [metoda, sciezka] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/pliki"}, {"GET", "/api/health"}, {"POST", "/api/ustawienia"}, {"GET", "/start.js"},
           {"GET", "/api/parowanie/stan"}, {"POST", "/api/okno/pokaz"}}) {
    const auto odp = z(drukarnia, metoda, sciezka, metoda == "POST" ? "{}" : "");
    EXPECT_EQ(odp.status, 401) << metoda << " " << sciezka;
    EXPECT_EQ(odp.detail(), std::string(parowanie::NIESPAROWANY)) << metoda << " " << sciezka;
  }
  const auto strona = z(drukarnia, "GET", "/");
  EXPECT_EQ(strona.status, 200);
  EXPECT_NE(strona.tresc.find("Parowanie tego urządzenia"), std::string::npos) << strona.tresc;
  EXPECT_EQ(z(drukarnia, "GET", "/parowanie.js").status, 200);

  // This computer needs nothing and sees the code.
  auto stan = lokalny.Get("/api/parowanie/stan");
  ASSERT_TRUE(stan);
  ASSERT_EQ(stan->status, 200) << stan->body;
  const std::string kod = json::parse(stan->body)["kod"];
  ASSERT_EQ(kod.size(), 9u) << kod;
  EXPECT_EQ(lokalny.Get("/api/ustawienia")->status, 200);

  // Five wrong codes from one address, then even the right one waits.
  for (int i = 0; i < parowanie::PROBY; ++i) {
    const auto odp = z(zgadujacy, "POST", "/api/parowanie", pair_body("ABCD-EFGH", "Zgadywacz").dump());
    EXPECT_EQ(odp.status, 422) << odp.tresc;
    EXPECT_EQ(ciastko_z(odp), "");
  }
  const auto szosta = z(zgadujacy, "POST", "/api/parowanie", pair_body(kod, "Zgadywacz").dump());
  EXPECT_EQ(szosta.status, 429) << szosta.tresc;
  EXPECT_EQ(ciastko_z(szosta), "");

  // Another device with the right code is paired: its cookie opens the API.
  const auto sparowany = z(drukarnia, "POST", "/api/parowanie", pair_body(kod, "Recepcja").dump());
  ASSERT_EQ(sparowany.status, 200) << sparowany.tresc;
  const std::string ciastko = ciastko_z(sparowany);
  EXPECT_EQ(ciastko.size(), parowanie::CIASTKO.size() + 1 + 64) << ciastko;
  const std::string naglowek = naglowek_ciastka(sparowany);
  for (const char* cecha : {"HttpOnly", "SameSite=Strict", "Path=/"})
    EXPECT_NE(naglowek.find(cecha), std::string::npos) << naglowek;
  const auto pliki = z(drukarnia, "GET", "/api/pliki", "", ciastko);
  EXPECT_EQ(pliki.status, 200) << pliki.tresc;
  EXPECT_NE(z(drukarnia, "GET", "/", "", ciastko).tresc.find("/start.js"), std::string::npos);
  // ...but neither its pairings nor the window: those belong to this computer.
  EXPECT_EQ(z(drukarnia, "GET", "/api/parowanie/stan", "", ciastko).status, 403);
  EXPECT_EQ(z(drukarnia, "POST", "/api/parowanie/kod", "{}", ciastko).status, 403);
  EXPECT_EQ(z(drukarnia, "POST", "/api/okno/pokaz", "{}", ciastko).status, 403);
  // The cookie belongs to its device's browser, not to its address.
  EXPECT_EQ(z(obcy, "GET", "/api/pliki", "", ciastko).status, 200);

  // The code served once: a third device cannot pair with it.
  const auto drugi_raz = z(obcy, "POST", "/api/parowanie", pair_body(kod, "Obcy").dump());
  EXPECT_EQ(drugi_raz.status, 422) << drugi_raz.tresc;
  EXPECT_EQ(ciastko_z(drugi_raz), "");
  EXPECT_EQ(z(obcy, "GET", "/api/pliki").status, 401);

  // The device is listed on this computer and, removed there, refused.
  stan = lokalny.Get("/api/parowanie/stan");
  const json urzadzenia = json::parse(stan->body)["urzadzenia"];
  ASSERT_EQ(urzadzenia.size(), 1u) << stan->body;
  EXPECT_EQ(urzadzenia[0]["nazwa"], "Recepcja");
  EXPECT_EQ(urzadzenia[0]["adres"], obcy);  // where it came from last
  const auto usun = lokalny.Delete("/api/parowanie/urzadzenia/" + std::to_string(urzadzenia[0]["id"].get<int>()));
  ASSERT_TRUE(usun);
  EXPECT_EQ(usun->status, 200) << usun->body;
  const auto odrzucony = z(drukarnia, "GET", "/api/pliki", "", ciastko);
  EXPECT_EQ(odrzucony.status, 401);
  EXPECT_EQ(odrzucony.detail(), std::string(parowanie::NIESPAROWANY));
  EXPECT_EQ(lokalny.Get("/api/pliki")->status, 200);
  EXPECT_EQ(run.stop(), 0) << run.output();
}
