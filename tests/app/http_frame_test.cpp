// The generic HTTP frame on a real socket: routing, validation, errors,
// cross-origin headers, worker threads and body limits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http/server.hpp"
#include "http/validation.hpp"
#include "http_client.hpp"
#include "test_support.hpp"

namespace orvex::http {
namespace {

using testing::http_request;
namespace asio = boost::asio;

asio::awaitable<Response> loop_thread_probe(async::EventLoop* loop, Request) {
  Json j;
  j["on_loop"] = loop->on_loop_thread();
  co_return Response::json(j);
}

// Fails where the request's "x-fail" header says: "before" or "after" (the
// way a front-end file that cannot be read fails the fallback layer).
class FailingLayer : public Layer {
 public:
  std::optional<Response> before(const Request& req) override {
    if (req.header("x-fail") == "before") throw std::runtime_error("layer failed before");
    return std::nullopt;
  }
  asio::awaitable<void> after(const Request& req, Response&) override {
    if (req.header("x-fail") == "after") throw std::runtime_error("layer failed after");
    co_return;
  }
};

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Router api;
    api.add("POST", "/orders", [](const Request& req) {
      BodyReader body(req);
      body.require_object();
      std::string side = body.required_choice("side", {"buy", "sell"});
      std::int64_t qty = body.required_int("qty");
      double price = body.number_or("price", 0.0);
      bool reduce = body.bool_or("reduce_only", false);
      body.finish();
      Json j;
      j["side"] = side;
      j["qty"] = qty;
      j["price"] = price;
      j["reduce_only"] = reduce;
      return Response::json(j);
    });
    api.add("GET", "/items/{item_id}", [](const Request& req) {
      QueryReader q(req);
      std::int64_t limit = q.int_or("limit", 10);
      q.finish();
      Json j;
      j["id"] = req.param("item_id");
      j["limit"] = limit;
      return Response::json(j);
    });
    api.add("GET", "/boom", [](const Request&) -> Response { throw std::runtime_error("secret internals"); });
    api.add("GET", "/gone", [](const Request&) -> Response { throw HttpError(404, "提案不存在"); });
    api.add("GET", "/plain-thread", [this](const Request&) {
      Json j;
      j["on_loop"] = loop_.on_loop_thread();
      return Response::json(j);
    });
    async::EventLoop* loop = &loop_;
    api.add_loop("GET", "/loop-thread", [loop](Request r) { return loop_thread_probe(loop, std::move(r)); });
    api.add("GET", "/first", [](const Request&) { return Response::text("group one"); });

    Router second;
    second.add("GET", "/first", [](const Request&) { return Response::text("group two"); });

    Router root;
    root.mount("/api", api);
    root.mount("/api", second);

    std::vector<std::shared_ptr<Layer>> layers{
        std::make_shared<FailingLayer>(),
        std::make_shared<CorsLayer>(std::vector<std::string>{"http://localhost:5173", "http://127.0.0.1:8000"})};
    ServerOptions opts;
    opts.body_limit = 1024;
    server_ = std::make_unique<Server>(loop_, pool_, std::move(root), std::move(layers), opts);
    port_ = server_->listen("127.0.0.1", 0);
    server_->start();
    thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(loop_.context());
      loop_.run();
    });
  }

  void TearDown() override {
    asio::post(loop_.context(), [this] {
      server_->stop();
      loop_.stop();
    });
    thread_.join();
  }

  std::size_t open_connections() {
    return async::run_on_loop_sync(loop_, [this] { return server_->connection_count(); });
  }

  testing::HttpResult post(const std::string& target, const std::string& body,
                  const std::string& content_type = "application/json") {
    return http_request(port_, "POST", target, body, {{"content-type", content_type}});
  }

  async::EventLoop loop_;
  async::WorkerPool pool_{2};
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(FrameTest, ValidBodyIsReadIntoTypedFieldsWithDefaults) {
  auto r = post("/api/orders", R"({"side":"buy","qty":3.0})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"side":"buy","qty":3,"price":0.0,"reduce_only":false})");
}

TEST_F(FrameTest, InvalidBodiesAre422NamingEachField) {
  struct Case {
    std::string name, body, content_type;
    std::vector<std::string> fields;  // body fields the answer must name
  };
  std::vector<Case> cases = {
      {"missing fields", "{}", "application/json", {"side", "qty"}},
      {"wrong types", R"({"side":"buy","qty":"3","reduce_only":"yes"})", "application/json", {"qty", "reduce_only"}},
      {"fractional int", R"({"side":"buy","qty":2.5})", "application/json", {"qty"}},
      {"not a choice", R"({"side":"hold","qty":1})", "application/json", {"side"}},
      {"not json", "side=buy&qty=1", "application/json", {}},
      {"json list", "[1,2]", "application/json", {}},
      // A form post is never read as JSON, so the body counts as missing.
      {"form media type", R"({"side":"buy","qty":1})", "application/x-www-form-urlencoded", {}},
      {"text media type", R"({"side":"buy","qty":1})", "text/plain", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("/api/orders", c.body, c.content_type);
    ASSERT_EQ(r.status, 422) << r.body;
    Json j = r.json();
    ASSERT_TRUE(j["detail"].is_string());
    ASSERT_TRUE(j["errors"].is_array());
    ASSERT_FALSE(j["errors"].empty());
    for (const auto& f : c.fields) {
      EXPECT_NE(j["detail"].get<std::string>().find("body." + f), std::string::npos) << j["detail"];
      bool listed = false;
      for (const auto& e : j["errors"]) listed |= e["loc"] == Json::array({"body", f});
      EXPECT_TRUE(listed) << f;
    }
  }
}

TEST_F(FrameTest, RoutingAnswers) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"GET", "/api/items/abc?limit=5", 200, R"({"id":"abc","limit":5})"},
      {"GET", "/api/items/a%20b", 200, R"({"id":"a b","limit":10})"},
      {"GET", "/api/items/abc?limit=five", 422, ""},
      {"GET", "/api/items", 404, R"({"detail":"Not Found"})"},
      {"GET", "/api/nothing/here", 404, R"({"detail":"Not Found"})"},
      {"DELETE", "/api/items/abc", 405, R"({"detail":"Method Not Allowed"})"},
      {"GET", "/api/gone", 404, R"({"detail":"提案不存在"})"},
      // The group mounted first answers a path that two groups serve.
      {"GET", "/api/first", 200, "group one"},
      {"GET", "/api/%zz", 400, R"({"detail":"Bad Request"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = http_request(port_, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST_F(FrameTest, HandlerFailureIs500WithoutLeakingItsText) {
  auto r = http_request(port_, "GET", "/api/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"detail":"Internal Server Error"})");
}

TEST_F(FrameTest, AFailingLayerStillAnswers500AndTheConnectionIsForgotten) {
  struct Case {
    std::string fail_at, target;
  };
  std::vector<Case> cases = {
      {"before", "/api/items/a"},
      {"after", "/api/items/a"},
      {"after", "/api/nothing/here"},  // a 404 on its way out, as the front-end fallback sees it
      {"after", "/api/boom"},          // a handler failure, then the layer fails too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_at + " " + c.target);
    auto r = http_request(port_, "GET", c.target, "", {{"x-fail", c.fail_at}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"detail":"Internal Server Error"})");
    // The session ended normally: nothing is left to close at stop (the
    // fixture's stop would otherwise touch the ended session's stream).
    EXPECT_TRUE(testing::eventually([&] { return open_connections() == 0; }));
  }
  // The same connection goes on after a failed request.
  EXPECT_EQ(testing::http_keepalive_gets(port_, "/api/items/k", 3), 3);
}

TEST(Listen, HostNamesAreResolvedAndATakenPortFails) {
  async::EventLoop loop;
  async::WorkerPool pool{1};
  Router router;
  router.add("GET", "/ping", [](const Request&) { return Response::text("pong"); });
  Server server(loop, pool, std::move(router), {});
  std::uint16_t port = server.listen("localhost", 0);
  ASSERT_NE(port, 0);
  server.start();
  std::thread runner([&] {
    auto guard = asio::make_work_guard(loop.context());
    loop.run();
  });
  // "localhost" listens where clients of 127.0.0.1 reach it.
  auto r = http_request(port, "GET", "/ping");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "pong");

  Server second(loop, pool, Router{}, {});
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    EXPECT_THROW(second.listen(host, port), std::runtime_error);
  }
  asio::post(loop.context(), [&] {
    server.stop();
    loop.stop();
  });
  runner.join();
}

TEST_F(FrameTest, PlainHandlersRunOnWorkersAndLoopHandlersOnTheLoop) {
  EXPECT_EQ(http_request(port_, "GET", "/api/plain-thread").json()["on_loop"], false);
  EXPECT_EQ(http_request(port_, "GET", "/api/loop-thread").json()["on_loop"], true);
}

TEST_F(FrameTest, OversizedBodyIsRefusedBeforeBuffering) {
  auto r = post("/api/orders", std::string(4096, 'x'));
  EXPECT_EQ(r.status, 413);
}

TEST_F(FrameTest, CrossOriginHeaders) {
  // A listed origin gets its origin echoed; an unlisted one gets no header.
  auto ok = http_request(port_, "GET", "/api/items/x", "", {{"origin", "http://localhost:5173"}});
  EXPECT_EQ(ok.header("access-control-allow-origin"), "http://localhost:5173");
  EXPECT_EQ(ok.header("vary"), "Origin");
  EXPECT_FALSE(ok.header("access-control-allow-credentials"));
  auto other = http_request(port_, "GET", "/api/items/x", "", {{"origin", "http://evil.example"}});
  EXPECT_EQ(other.status, 200);
  EXPECT_FALSE(other.header("access-control-allow-origin"));

  // Preflight: every method and the requested headers for a listed origin.
  auto pre = http_request(port_, "OPTIONS", "/api/orders", "",
                          {{"origin", "http://127.0.0.1:8000"},
                           {"access-control-request-method", "POST"},
                           {"access-control-request-headers", "content-type, authorization"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.header("access-control-allow-origin"), "http://127.0.0.1:8000");
  EXPECT_EQ(pre.header("access-control-allow-methods"), "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "content-type, authorization");
  EXPECT_FALSE(pre.header("access-control-allow-credentials"));
  auto bad = http_request(port_, "OPTIONS", "/api/orders", "",
                          {{"origin", "http://evil.example"}, {"access-control-request-method", "POST"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(bad.header("access-control-allow-origin"));
}

TEST_F(FrameTest, KeepAliveServesManyRequestsOnOneConnection) {
  EXPECT_EQ(testing::http_keepalive_gets(port_, "/api/items/k", 50), 50);
}

TEST(PercentDecode, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  std::vector<Case> cases = {{"/a%20b", "/a b"}, {"/%2e%2e/x", "/../x"}, {"/%E4%B8%AD", "/中"},
                             {"/bad%2", std::nullopt}, {"/bad%zz", std::nullopt}, {"/a+b", "/a+b"}};
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
  auto t = parse_target("/p?x=1&y=a+b&z=%26");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->query, (std::vector<std::pair<std::string, std::string>>{{"x", "1"}, {"y", "a b"}, {"z", "&"}}));
  EXPECT_FALSE(parse_target("/a%00b"));
}

}  // namespace
}  // namespace orvex::http
