// The web layer alone, served as the desktop program serves it: the health
// route with the same JSON answer, a folder mounted at "/", access lines on
// standard output. bench/web.sh measures it against a reference server.
// Usage: web_bench <port> <folder>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "kalvon_core/web.hpp"

namespace web = kalvon_core::web;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: web_bench <port> <folder>\n");
    return 2;
  }
  auto app = std::make_shared<web::App>();
  app->add_route({"GET"}, "/api/health", [](const web::Request&, web::Response& res) {
    web::send_json(res, {{"version", "2.10.0"}, {"product", "arkadon"}, {"konto", "5f0c2a91"}});
  });
  app->mount("/", argv[2]);
  web::HttpServer server(app);
  if (server.bind("127.0.0.1", std::atoi(argv[1])) <= 0) {
    std::fprintf(stderr, "port %s is taken\n", argv[1]);
    return 1;
  }
  return server.serve() ? 0 : 1;
}
