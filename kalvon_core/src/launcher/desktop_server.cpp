// The launcher's background server: the runner that serves the hosted
// application on the thread "kalvon-server", and the window route with its
// show-window slot.
#include "launcher/desktop_server.hpp"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "kalvon_core/hosted_app.hpp"
#include "launcher/desktop_port.hpp"
#include "launcher/desktop_state.hpp"
#include "platform/platform.hpp"

namespace kalvon_core::desktop_shell {
namespace {

std::mutex slot_mutex;
std::function<void()> pokaz_okno_slot;

std::function<void()> pokaz_okno() {
  std::lock_guard lock(slot_mutex);
  return pokaz_okno_slot;
}

bool adres_lokalny(const std::string& address) {
  return address == "127.0.0.1" || address == "::1" || address == "localhost" ||
         address == "::ffff:127.0.0.1";
}

}  // namespace

void ustaw_pokaz_okno(std::function<void()> pokaz) {
  std::lock_guard lock(slot_mutex);
  pokaz_okno_slot = std::move(pokaz);
}

void dodaj_trase_okna(web::App& app) {
  app.insert_route({"POST"}, TRASA_OKNA, [](const web::Request& req, web::Response& res) {
    if (!adres_lokalny(req.remote_addr)) {
      web::send_json(res, {{"ok", false}}, 403);
      return;
    }
    auto pokaz = pokaz_okno();
    if (!pokaz) {
      web::send_json(res, {{"ok", false}, {"powod", "brak okna"}}, 409);
      return;
    }
    try {
      pokaz();
    } catch (...) {
      _log(fmt::format("Nie udało się pokazać okna na prośbę drugiego uruchomienia: {}",
                       opisz_blad(std::current_exception())));
      web::send_json(res, {{"ok", false}}, 409);
      return;
    }
    web::send_json(res, {{"ok", true}});
  });
}

// What the server thread shares with the launcher. The thread holds its own
// reference, so a thread left behind by stop() never outlives what it uses.
struct Server::Shared {
  std::shared_ptr<web::App> app;
  std::unique_ptr<web::HttpServer> http;
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  std::exception_ptr error;
};

Server::Server() : shared_(std::make_shared<Shared>()) {}

Server::~Server() {
  if (thread_.joinable()) stop();
}

bool Server::start() {
  if (!port_tcp(stan().PORT)) {
    shared_->error = std::make_exception_ptr(
        std::out_of_range(fmt::format("port {} leży poza zakresem 1–65535", stan().PORT)));
    return false;
  }
  try {
    shared_->app = hosted_app::zaladuj(stan().APP_MODULE);
    dodaj_trase_okna(*shared_->app);
    shared_->http = std::make_unique<web::HttpServer>(shared_->app);
    // Bound here, so that a port another program holds ends the start at
    // once, with the system's reason for the log.
    std::error_code reason;
    if (shared_->http->bind(stan().HOST, stan().PORT, &reason) < 0)
      throw std::system_error(reason, fmt::format("nie można nasłuchiwać na {}:{}", stan().HOST, stan().PORT));
  } catch (...) {
    shared_->error = std::current_exception();
    return false;
  }

  thread_ = std::thread([s = shared_] {
    platform::name_this_thread("kalvon-server");
    std::exception_ptr error;
    try {
      s->http->serve();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(s->mutex);
    s->error = error;
    s->finished = true;
    s->finished_cv.notify_all();
  });

  // Refused probes return at once (about a minute in all); probes that run
  // into their time-out make it about three minutes at most.
  for (int pass = 0; pass < 240; ++pass) {
    if (odpowiedz_tego_konta(alive(std::chrono::milliseconds(500))) || !thread_alive()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return odpowiedz_tego_konta(alive());
}

bool Server::stop(std::chrono::milliseconds limit) {
  if (shared_->http) shared_->http->stop();
  if (!thread_.joinable()) return true;
  std::unique_lock lock(shared_->mutex);
  if (!shared_->finished_cv.wait_for(lock, limit, [this] { return shared_->finished; })) {
    lock.unlock();
    thread_.detach();
    return false;
  }
  lock.unlock();
  thread_.join();
  return true;
}

bool Server::thread_alive() const {
  std::lock_guard lock(shared_->mutex);
  return thread_.joinable() && !shared_->finished;
}

std::exception_ptr Server::error() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->error;
}

}  // namespace kalvon_core::desktop_shell
