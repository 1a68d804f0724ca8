// The web layer: route order, router errors, failure handlers by kind, the
// static mount (safety, types, streaming) and the server runner.
#include <gtest/gtest.h>

#include <fstream>

#include "kalvon_core/web.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace web = kalvon_core::web;
using kalvon_test::TempDir;
using kalvon_test::TestServer;

namespace {

// Builds a Request with only the method and path set; everything else stays default, which is all
// that App::handle needs in these tests.
web::Request request(std::string method, std::string path) {
  web::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

// Returns a handler that answers with JSON {"od": text}; the text is captured by value, so the
// handler stays valid after the argument is gone.
web::Handler answer(std::string text) {
  return [text](const web::Request&, web::Response& res) { web::send_json(res, {{"od", text}}); };
}

// Reads "od" from a response body and gives an empty string when the key is absent, so a router
// error body like {"detail":...} compares unequal instead of matching.
std::string od(const web::Response& res) { return web::json::parse(res.body).value("od", ""); }

// Creates the parent folders first, so nested paths such as static/css/a.css can be written;
// binary mode writes the bytes unchanged.
void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace

// Routes are tried in list order: of two identical GET /a routes the first registered answers, and
// insert_route puts a new route ahead of both.
TEST(web_test, first_matching_route_wins_and_front_insertion_goes_first) {
  web::App app;
  app.add_route({"GET"}, "/a", answer("pierwsza"));
  app.add_route({"GET"}, "/a", answer("druga"));
  EXPECT_EQ(od(app.handle(request("GET", "/a"))), "pierwsza");
  app.insert_route({"GET"}, "/a", answer("z przodu"));
  EXPECT_EQ(od(app.handle(request("GET", "/a"))), "z przodu");
  EXPECT_EQ(app.routes().front().path, "/a");
}

TEST(web_test, path_parameters_are_captured) {
  web::App app;
  app.add_route({"GET"}, "/api/pliki/{id}", [](const web::Request& req, web::Response& res) {
    web::send_json(res, {{"od", req.path_params.at("id")}});
  });
  EXPECT_EQ(od(app.handle(request("GET", "/api/pliki/abc"))), "abc");
  // A path parameter covers one segment only, so /api/pliki/abc/def matches no route and gets 404.
  EXPECT_EQ(app.handle(request("GET", "/api/pliki/abc/def")).status, 404);
}

// No route for the path gives 404; a path that matches only under other methods gives 405, with
// Allow listing those methods (here just POST).
TEST(web_test, router_errors_are_http_errors_with_allow) {
  web::App app;
  app.add_route({"POST"}, "/api/x", answer("x"));
  auto missing = app.handle(request("GET", "/nic"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"Not Found"})");
  auto wrong = app.handle(request("GET", "/api/x"));
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, R"({"detail":"Method Not Allowed"})");
  // The header is found both as "allow" and as "Allow", so header names are compared without
  // regard to case.
  ASSERT_EQ(wrong.headers.count("allow"), 1u);
  EXPECT_EQ(wrong.headers.find("Allow")->second, "POST");
}

// A two-level hierarchy under std::runtime_error, used to check that the most specific failure
// handler is chosen.
struct Base : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct Derived : Base {
  using Base::Base;
};

// Handlers are registered broadest first; each throw must still reach the closest matching type.
// /other falls to std::exception, and /nowhere's router 404 does too.
TEST(web_test, most_specific_failure_handler_wins_whatever_the_order) {
  web::App app;
  app.add_route({"GET"}, "/base", [](const web::Request&, web::Response&) { throw Base("b"); });
  app.add_route({"GET"}, "/derived", [](const web::Request&, web::Response&) { throw Derived("d"); });
  app.add_route({"GET"}, "/other", [](const web::Request&, web::Response&) { throw std::logic_error("o"); });
  app.add_route({"GET"}, "/int", [](const web::Request&, web::Response&) { throw 7; });
  // A generic lambda takes the exception as auto, so one factory serves every on_failure type;
  // status 418 shows that a failure handler answered rather than the default path.
  auto named = [](std::string who) {
    return [who](const web::Request&, const auto& e, web::Response& res) {
      web::send_json(res, {{"od", who + ":" + e.what()}}, 418);
    };
  };
  app.on_failure<std::exception>(named("any"));
  app.on_failure<Derived>(named("derived"));
  app.on_failure<Base>(named("base"));
  EXPECT_EQ(od(app.handle(request("GET", "/base"))), "base:b");
  EXPECT_EQ(od(app.handle(request("GET", "/derived"))), "derived:d");
  EXPECT_EQ(od(app.handle(request("GET", "/other"))), "any:o");
  // The catch-all for std::exception also gets the router's HTTP errors.
  EXPECT_EQ(od(app.handle(request("GET", "/nowhere"))), "any:Not Found");
  // An int is not a std::exception, so no registered handler applies and the app falls back to 500
  // with its fixed message.
  auto odd = app.handle(request("GET", "/int"));
  EXPECT_EQ(odd.status, 500);
  EXPECT_EQ(odd.body, R"({"detail":"Wewnętrzny błąd programu."})");
}

// With no failure handlers, an HttpError keeps its status, its detail (an object here is nested
// under "detail") and its extra headers; a 204 gets an empty body even though a detail was given.
TEST(web_test, without_handlers_http_errors_keep_status_detail_and_headers) {
  web::App app;
  app.add_route({"GET"}, "/obj", [](const web::Request&, web::Response&) {
    throw web::HttpError(409, {{"pole", 1}}, {{"X-Powod", "test"}});
  });
  app.add_route({"GET"}, "/empty", [](const web::Request&, web::Response&) { throw web::HttpError(204, "nic"); });
  auto obj = app.handle(request("GET", "/obj"));
  EXPECT_EQ(obj.status, 409);
  EXPECT_EQ(obj.body, R"({"detail":{"pole":1}})");
  EXPECT_EQ(obj.headers.find("x-powod")->second, "test");
  auto empty = app.handle(request("GET", "/empty"));
  EXPECT_EQ(empty.status, 204);
  EXPECT_TRUE(empty.body.empty());
}

// Each case fails at a different stage: unparseable text, a non-object, a missing key, a
// non-string value. Each must yield exactly one error with its location path and type.
TEST(web_test, validation_reports_location_and_type) {
  struct Case {
    std::string body;
    std::string loc;
    std::string type;
  } cases[] = {
      {"{", R"(["body"])", "json_invalid"},
      {"[1]", R"(["body"])", "dict_type"},
      {"{}", R"(["body","nazwa"])", "missing"},
      {R"({"nazwa":5})", R"(["body","nazwa"])", "string_type"},
  };
  for (const auto& c : cases) {
    web::Request req = request("POST", "/x");
    req.body = c.body;
    try {
      web::required_text(web::json_body(req), "nazwa");
      // Reached only if no ValidationError was thrown; records which body wrongly passed.
      ADD_FAILURE() << c.body;
    } catch (const web::ValidationError& e) {
      ASSERT_EQ(e.errors.size(), 1u);
      EXPECT_EQ(e.errors[0].loc.dump(), c.loc) << c.body;
      EXPECT_EQ(e.errors[0].type, c.type) << c.body;
    }
  }
  web::Request ok = request("POST", "/x");
  ok.body = R"({"nazwa":"Ulotka"})";
  EXPECT_EQ(web::required_text(web::json_body(ok), "nazwa"), "Ulotka");
}

// The mount serves dir/static at "/", while tajne.txt lies one level above it. Plain,
// percent-encoded and slash- or backslash-encoded "..", as well as folders and missing files, must
// give 404.
TEST(web_test, static_mount_serves_files_safely_over_http) {
  TempDir dir;
  write_file(dir / "static/index.html", "<p>start</p>");
  write_file(dir / "static/css/a.css", "p{}");
  write_file(dir / "static/img/i.png", "PNG");
  write_file(dir / "tajne.txt", "sekret");
  auto app = std::make_shared<web::App>();
  app->add_route({"GET"}, "/api/health", answer("ok"));
  app->mount("/", dir / "static");
  TestServer server(app);
  auto client = server.client();

  struct Case {
    std::string path;
    int status;
    std::string type;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/css/a.css", 200, "text/css; charset=utf-8"},
      {"/img/i.png", 200, "image/png"},
      {"/css", 404, ""},  // a folder without index.html
      {"/../tajne.txt", 404, ""},
      {"/css/../../tajne.txt", 404, ""},
      {"/%2e%2e/tajne.txt", 404, ""},
      {"/css/%2E%2E/%2e%2e/tajne.txt", 404, ""},
      {"/..%2ftajne.txt", 404, ""},
      {"/..%5ctajne.txt", 404, ""},
      {"/brak.js", 404, ""},
  };
  for (const auto& c : cases) {
    auto res = client->Get(c.path.c_str());
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
    }
    // Checked on every response, 404s included, so no error body can carry the outside file's
    // contents either.
    EXPECT_EQ(res->body.find("sekret"), std::string::npos) << c.path;
  }
  // The mount answers only GET and HEAD, so POST to an existing file gets 405 with Allow "GET,
  // HEAD".
  auto post = client->Post("/index.html", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");
  auto head = client->Head("/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // 12 is the byte length of "<p>start</p>"; HEAD reports it without sending the body.
  EXPECT_EQ(head->get_header_value("Content-Length"), "12");
}

// 3 MiB plus 17 bytes, filled with i*7%251. Bytes vary and include zeros, so truncation,
// reordering or stopping at a NUL would show. .bin is expected to get application/octet-stream.
TEST(web_test, large_static_file_arrives_whole) {
  TempDir dir;
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  write_file(dir / "static/duzy.bin", content);
  auto app = std::make_shared<web::App>();
  app->mount("/", dir / "static");
  TestServer server(app);
  auto res = server.client()->Get("/duzy.bin");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  // EXPECT_TRUE on == keeps gtest from printing two multi-megabyte strings on failure.
  EXPECT_TRUE(res->body == content);
}

// Port 0 lets the system pick a free port, which bind returns. A second bind on that port must
// fail immediately with -1 and address_in_use, not wait.
TEST(web_test, taken_port_fails_to_bind_at_once_and_stop_ends_serve) {
  auto app = std::make_shared<web::App>();
  web::HttpServer first(app, false);
  const int port = first.bind("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  // serve() blocks, so it runs on its own thread; stop() from the test thread makes it return so
  // join() can finish.
  std::thread serving([&] { first.serve(); });
  web::HttpServer second(app, false);
  std::error_code reason;
  EXPECT_EQ(second.bind("127.0.0.1", port, &reason), -1);
  EXPECT_EQ(reason, std::errc::address_in_use) << reason.message();
  first.stop();
  serving.join();
  EXPECT_FALSE(first.is_running());
  // A stop that comes before serve() makes serve() return at once.
  web::HttpServer third(app, false);
  ASSERT_GT(third.bind("127.0.0.1", 0), 0);
  third.stop();
  third.serve();
}

TEST(web_test, request_carries_query_headers_body_and_client_address) {
  auto app = std::make_shared<web::App>();
  app->add_route({"POST"}, "/echo", [](const web::Request& req, web::Response& res) {
    web::send_json(res, {{"q", req.query_param("q").value_or("")},
                         {"h", req.header("x-test")},
                         {"body", req.body},
                         {"addr", req.remote_addr},
                         {"path", req.path}});
  });
  TestServer server(app);
  // The query is expected to arrive percent-decoded as UTF-8. The header is read by its lowercase
  // name, remote_addr is the loopback client, and path excludes the query string.
  auto res = server.client()->Post("/echo?q=%C5%BC%C3%B3%C5%82w", {{"X-Test", "tak"}}, "treść", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body,
            R"({"q":"żółw","h":"tak","body":"treść","addr":"127.0.0.1","path":"/echo"})");
}
