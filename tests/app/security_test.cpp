// The security layer on the assembled server: bearer token, rate limits, the
// Host check against DNS rebinding, and the checks of /ws upgrades.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "app/application.hpp"
#include "app/security_setup.hpp"
#include "async/loop.hpp"
#include "http/security_middleware.hpp"
#include "server_harness.hpp"

namespace orvex::app {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::HttpResult;
using testing::ServerHarness;
using testing::WsClient;

constexpr const char* kToken = "tok-4f9a1c7e2b";
constexpr const char* kUnauthorized = R"({"detail":"Unauthorized — 需要有效的 Bearer token"})";
constexpr const char* kTooMany = R"({"detail":"请求过于频繁，请稍后重试"})";

// A front end with a start page, an asset and a nested page.
fs::path make_frontend(const testing::TempDir& dir) {
  fs::path fe = dir / "fe";
  fs::create_directories(fe / "assets");
  fs::create_directories(fe / "docs");
  testing::write_file(fe / "index.html", "<html>start</html>");
  testing::write_file(fe / "assets" / "app.js", "console.log(1)");
  testing::write_file(fe / "docs" / "help.html", "<html>help</html>");
  return fe;
}

std::size_t hub_clients(Application& app) {
  return async::run_on_loop_sync(app.loop(), [&] { return app.hub().client_count(); });
}

std::string bearer(const std::string& token) { return "Bearer " + token; }

TEST(Token, WithATokenOnlyTheHealthCheckAndFrontEndFilesPassWithoutIt) {
  testing::TempDir fe_dir;
  ServerHarness::Options opts;
  opts.frontend = make_frontend(fe_dir);
  opts.env = {{"API_TOKEN", std::string("  ") + kToken + "\n"}};  // trimmed when read
  ServerHarness server(opts);
  ASSERT_TRUE(server.app().security().auth_enabled());

  struct Case {
    const char* method;
    const char* target;
    std::map<std::string, std::string> headers;
    int status;
  };
  const std::string good = bearer(kToken);
  const Case cases[] = {
      {"GET", "/health", {}, 200},
      {"GET", "/", {}, 200},
      {"GET", "/index.html", {}, 200},
      {"GET", "/assets/app.js", {}, 200},
      {"GET", "/docs/help.html", {}, 200},
      {"GET", "/favicon.ico", {}, 200},  // no such file: the start page
      {"GET", "/strategies", {}, 401},   // a front-end route is not a file
      {"GET", "/strategies", {{"authorization", good}}, 200},
      {"GET", "/api/settings/mode", {}, 401},
      {"GET", "/api/settings/mode", {{"authorization", good}}, 200},
      {"GET", "/api/settings/mode", {{"authorization", "Bearer wrong-token"}}, 401},
      {"GET", "/api/settings/mode", {{"authorization", bearer(std::string(kToken) + "x")}}, 401},
      {"GET", "/api/settings/mode", {{"authorization", bearer(std::string(kToken).substr(1))}}, 401},
      {"GET", "/api/settings/mode", {{"authorization", "Basic " + std::string(kToken)}}, 401},
      {"GET", "/api/settings/mode", {{"authorization", "bearer " + std::string(kToken)}}, 401},
      {"GET", "/api/settings/mode", {{"authorization", "Bearer  " + std::string(kToken)}}, 401},
      {"GET", "/api/settings/mode", {{"authorization", "Bearer"}}, 401},
      {"GET", "/api/nothing", {}, 401},  // unknown API paths too
      // The front end's exemptions never open the API.
      {"DELETE", "/api/settings/keys/LLM_API_KEY.html", {}, 401},
      {"GET", "/api/review/x.ico", {}, 401},
      {"POST", "/api/settings/mode", {{"content-type", "application/json"}}, 401},
      // A preflight is refused like any request: the cross-origin layer sits inside.
      {"OPTIONS",
       "/api/settings/mode",
       {{"origin", "http://localhost:5173"}, {"access-control-request-method", "POST"}},
       401},
  };
  for (const Case& c : cases) {
    HttpResult r = server.request(c.method, c.target, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.status == 401) {
      EXPECT_EQ(r.body, kUnauthorized) << c.target;
      EXPECT_FALSE(r.header("access-control-allow-origin")) << c.target;
    }
  }
  // A refusal to an allowed origin still carries no cross-origin header.
  auto r = server.get("/api/settings/mode", {{"origin", "http://localhost:5173"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_FALSE(r.header("access-control-allow-origin"));
}

TEST(Token, AnEmptyOrBlankTokenSwitchesAuthenticationOff) {
  for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>(" \t ")}) {
    ServerHarness::Options opts;
    opts.env = {{"API_TOKEN", token}};
    ServerHarness server(opts);
    EXPECT_FALSE(server.app().security().auth_enabled());
    EXPECT_EQ(server.get("/api/settings/mode").status, 200) << token.value_or("(unset)");
    EXPECT_EQ(testing::ws_handshake(server.port(), "/ws").status, 101);
  }
}

TEST(RateLimit, The21stRequestToProposalsIsRefusedWhateverTheMethod) {
  ServerHarness server;
  // GET and POST share the counter; the route's own answer does not matter.
  for (int i = 0; i < 20; ++i) {
    auto r = server.request(i % 2 == 0 ? "GET" : "POST", "/api/proposals");
    ASSERT_NE(r.status, 429) << "request " << i + 1;
  }
  auto refused = server.request("POST", "/api/proposals");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, kTooMany);
  EXPECT_EQ(server.get("/api/proposals").status, 429);
  // Another client, and another path of the same client, have their own counters.
  EXPECT_NE(testing::http_request_from("127.0.0.2", server.port(), "GET", "/api/proposals").status, 429);
  EXPECT_NE(server.request("POST", "/api/proposals/prop_1/decision").status, 429);
  // Nothing outside /api/ is limited.
  for (int i = 0; i < 125; ++i) ASSERT_EQ(server.get("/health").status, 200) << i;
}

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(1000.0);
  http::SecurityMiddleware::Clock fn() const {
    auto n = now;
    return [n] { return n->load(); };
  }
  void advance(double s) const { now->store(now->load() + s); }
};

TEST(RateLimit, RefusedRequestsCountUntilAWholeQuietWindow) {
  ManualClock clock;
  ServerHarness::Options opts;
  opts.configure = [&](Application& app) { app.security().set_clock(clock.fn()); };
  ServerHarness server(opts);
  auto get = [&] { return server.get("/api/settings/mode").status; };
  for (int i = 0; i < 5; ++i) ASSERT_EQ(get(), 200) << i;
  EXPECT_EQ(get(), 429);  // the sixth
  clock.advance(30);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get(), 429) << i;  // a client that keeps sending
  clock.advance(31);
  // The six of the first second have left the window; the refused ones of
  // the thirtieth second still count.
  EXPECT_EQ(get(), 429);
  clock.advance(60);  // a whole quiet window
  EXPECT_EQ(get(), 200);
}

TEST(RateLimit, RequestsRefusedForTheTokenAreNotCounted) {
  ServerHarness::Options opts;
  opts.env = {{"API_TOKEN", kToken}};
  ServerHarness server(opts);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(server.get("/api/settings/mode").status, 401);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(server.get("/api/settings/mode", {{"authorization", bearer(kToken)}}).status, 200) << i;
  }
  EXPECT_EQ(server.get("/api/settings/mode", {{"authorization", bearer(kToken)}}).status, 429);
}

TEST(RateLimit, ThePurgeDropsClientsAndPathsOfPastWindows) {
  ManualClock clock;
  ServerHarness::Options opts;
  opts.configure = [&](Application& app) { app.security().set_clock(clock.fn()); };
  ServerHarness server(opts);
  auto entries = [&] {
    return async::run_on_loop_sync(server.app().loop(), [&] { return server.app().security().tracked_entries(); });
  };
  for (const char* path : {"/api/a", "/api/b", "/api/c"}) {
    server.get(path);
    testing::http_request_from("127.0.0.3", server.port(), "GET", path);
  }
  EXPECT_EQ(entries(), 6u);
  clock.advance(45);
  server.get("/api/d");  // within the purge period: nothing dropped yet
  EXPECT_EQ(entries(), 7u);
  clock.advance(20);
  server.get("/api/d");  // purge: only /api/d from this client is recent
  EXPECT_EQ(entries(), 1u);
}

TEST(HostCheck, ALoopbackListenerRefusesHostsThatAreNotItself) {
  ServerHarness server;
  ASSERT_TRUE(server.app().security().host_check_enabled());
  const std::string p = std::to_string(server.port());
  const std::string other = std::to_string(server.port() == 65535 ? 65534 : server.port() + 1);
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + p, 200},
      {"localhost:" + p, 200},
      {"LocalHost:" + p, 200},
      {"[::1]:" + p, 200},
      {"127.3.2.1:" + p, 200},
      {"evil.example:" + p, 400},                // a rebound name
      {"localhost.evil.example:" + p, 400},
      {"127.0.0.1.nip.io:" + p, 400},
      {"127.0.0.1:" + other, 400},               // another port
      {"127.0.0.1", 400},                        // no port: port 80
      {"127.0.0.1:" + p + ", evil.example", 400},
      {"[::1]" + p, 400},
      {"", 400},
  };
  for (const Case& c : cases) {
    for (const char* target : {"/health", "/api/settings/mode"}) {
      auto r = server.get(target, {{"host", c.host}});
      EXPECT_EQ(r.status, c.status) << "Host '" << c.host << "' " << target;
    }
    auto ws = testing::ws_handshake(server.port(), "/ws", {{"host", c.host}});
    EXPECT_EQ(ws.status, c.status == 200 ? 101 : 400) << "ws Host '" << c.host << "'";
  }
}

TEST(PushSocket, PagesOfOtherOriginsAreRefused) {
  ServerHarness server;
  const std::string p = std::to_string(server.port());
  struct Case {
    std::map<std::string, std::string> headers;
    int status;
  };
  const Case cases[] = {
      {{}, 101},                                                      // not a browser page
      {{{"origin", "http://127.0.0.1:" + p}}, 101},                   // the served front end
      {{{"origin", "http://localhost:" + p}, {"host", "localhost:" + p}}, 101},
      {{{"origin", "http://localhost:5173"}}, 101},                   // FRONTEND_ORIGIN
      {{{"origin", "http://localhost:8000"}}, 101},
      {{{"origin", "https://evil.example"}}, 403},
      {{{"origin", "http://evil.example:" + p}}, 403},
      {{{"origin", "null"}}, 403},
      {{{"origin", "http://localhost:" + p}}, 403},                   // the Host names 127.0.0.1
  };
  for (const Case& c : cases) {
    auto r = testing::ws_handshake(server.port(), "/ws", c.headers);
    EXPECT_EQ(r.status, c.status) << (c.headers.count("origin") ? c.headers.at("origin") : "(no origin)");
  }
  // A refused page never joins the hub; an allowed one gets the pushes.
  WsClient ok(server.port(), "/ws", {{"origin", "http://localhost:5173"}});
  ASSERT_TRUE(eventually([&] { return hub_clients(server.app()) == 1; }));
  EXPECT_EQ(testing::ws_handshake(server.port(), "/ws", {{"origin", "https://evil.example"}}).status, 403);
  server.app().hub().broadcast("status", Json{{"mode", "dryrun"}});
  ASSERT_TRUE(ok.read_text());
  EXPECT_EQ(hub_clients(server.app()), 1u);
}

TEST(PushSocket, WithATokenTheSocketNeedsIt) {
  ServerHarness::Options opts;
  opts.env = {{"API_TOKEN", kToken}};
  ServerHarness server(opts);
  struct Case {
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
  };
  const Case cases[] = {
      {"/ws", {}, 401},
      {"/ws?token=", {}, 401},
      {"/ws?token=wrong", {}, 401},
      {"/ws?token=" + std::string(kToken) + "x", {}, 401},
      {"/ws?token=" + std::string(kToken), {}, 101},
      {"/ws?x=1&token=" + std::string(kToken), {}, 101},
      {"/ws", {{"authorization", bearer(kToken)}}, 101},
      {"/ws?token=wrong", {{"authorization", bearer(kToken)}}, 401},  // a wrong query token is not rescued
      {"/ws?token=" + std::string(kToken), {{"origin", "https://evil.example"}}, 403},
  };
  for (const Case& c : cases) {
    auto r = testing::ws_handshake(server.port(), c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 401) {
      EXPECT_EQ(r.body, kUnauthorized) << c.target;
    }
  }
  EXPECT_TRUE(eventually([&] { return hub_clients(server.app()) == 0; }));
  WsClient client(server.port(), "/ws?token=" + std::string(kToken));
  ASSERT_TRUE(eventually([&] { return hub_clients(server.app()) == 1; }));
  server.app().hub().broadcast("status", Json{{"mode", "live"}});
  auto msg = client.read_text();
  ASSERT_TRUE(msg);
  EXPECT_EQ(Json::parse(*msg)["data"]["mode"], "live");
}

TEST(Token, NeverAppearsInALogLineOrAnAnswer) {
  ::testing::internal::CaptureStdout();
  std::string answers;
  {
    ServerHarness::Options opts;
    opts.env = {{"API_TOKEN", kToken}};
    ServerHarness server(opts);
    auto keep = [&](const HttpResult& r) {
      answers += std::to_string(r.status) + r.body;
      for (const auto& [k, v] : r.headers) answers += k + v;
    };
    keep(server.get("/api/settings/mode"));
    keep(server.get("/api/settings/mode", {{"authorization", "Bearer wrong"}}));
    keep(server.get("/api/settings/mode", {{"authorization", bearer(kToken)}}));
    keep(server.get("/api/settings/keys", {{"authorization", bearer(kToken)}}));
    keep(server.get("/api/boom", {{"authorization", bearer(kToken)}}));
    keep(testing::ws_handshake(server.port(), "/ws?token=wrong"));
    keep(testing::ws_handshake(server.port(), std::string("/ws?token=") + kToken));
    keep(testing::ws_handshake(server.port(), std::string("/ws?token=") + kToken, {{"host", "evil:1"}}));
    server.stop();
  }
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  EXPECT_EQ(answers.find(kToken), std::string::npos) << answers;
}

TEST(ExposureWarning, OnlyANetworkListenerWithoutATokenWarns) {
  struct Case {
    const char* host;
    bool auth;
    bool warns;
  };
  const Case cases[] = {
      {"127.0.0.1", false, false}, {"127.0.0.2", false, false}, {"::1", false, false},
      {"localhost", false, false}, {"0.0.0.0", false, true},    {"0.0.0.0", true, false},
      {"::", false, true},         {"192.168.1.20", false, true}, {"example.lan", false, true},
  };
  for (const Case& c : cases) {
    auto w = exposure_warning(c.host, c.auth);
    EXPECT_EQ(w.has_value(), c.warns) << c.host;
    if (w) {
      EXPECT_EQ(w->rfind("[main] ", 0), 0u);
      EXPECT_NE(w->find("API_TOKEN"), std::string::npos);
      EXPECT_NE(w->find(c.host), std::string::npos);
    }
  }
  // The harness listens on 127.0.0.1: no warning at start.
  ::testing::internal::CaptureStdout();
  { ServerHarness server; }
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find("API_TOKEN"), std::string::npos);
}

TEST(HostHeader, ParsesNamesAddressesAndPorts) {
  struct Case {
    const char* value;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"localhost:8000", "localhost", 8000},
      {"LOCALHOST", "localhost", std::nullopt},
      {"[::1]:8000", "::1", 8000},
      {"[::1]", "::1", std::nullopt},
      {"127.0.0.1:65535", "127.0.0.1", 65535},
      {"127.0.0.1:65536", std::nullopt, std::nullopt},
      {"127.0.0.1:0", std::nullopt, std::nullopt},
      {"127.0.0.1:", std::nullopt, std::nullopt},
      {"127.0.0.1:80x", std::nullopt, std::nullopt},
      {"::1", std::nullopt, std::nullopt},  // IPv6 needs brackets
      {"[::1", std::nullopt, std::nullopt},
      {"a b:80", std::nullopt, std::nullopt},
      {"a,b", std::nullopt, std::nullopt},
      {"user@localhost:80", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto h = http::parse_host_header(c.value);
    ASSERT_EQ(h.has_value(), c.host.has_value()) << c.value;
    if (!h) continue;
    EXPECT_EQ(h->host, *c.host) << c.value;
    EXPECT_EQ(h->port, c.port) << c.value;
  }
  for (const char* yes :
       {"localhost", "127.0.0.1", "127.255.0.9", "::1", "[::1]", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(http::is_loopback_host(yes)) << yes;
  }
  for (const char* no : {"0.0.0.0", "::", "128.0.0.1", "localhost.evil", "127.0.0.1.nip.io", "::ffff:10.0.0.1",
                         "127.1", ""}) {
    EXPECT_FALSE(http::is_loopback_host(no)) << no;
  }
}

}  // namespace
}  // namespace orvex::app
