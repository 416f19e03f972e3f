// The settings routes: stored API keys (masked list, save, delete), the
// auto-approval switch and the run mode with its environment-file rewrite.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "app/api/settings_routes.hpp"
#include "app/hub.hpp"
#include "async/loop.hpp"
#include "config/crypto_store.hpp"
#include "config/settings.hpp"
#include "core/env.hpp"
#include "http/server.hpp"
#include "persistence/state_repo.hpp"
#include "server_harness.hpp"

namespace orvex::app {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::ServerHarness;
using testing::WsClient;

// Every variable these routes touch, restored when the test ends.
struct CleanKeyEnv {
  testing::ScopedEnv env;
  CleanKeyEnv() {
    for (const char* name : {"LLM_API_KEY", "ORVEX_API_KEY", "ANTHROPIC_API_KEY", "ORVEX_LLM_ENABLED",
                             "ORVEX_GATEWAY_URL", "ORVEX_GATEWAY_KEY", "HL_API_KEY_ADDRESS", "HL_PRIVATE_KEY",
                             "HL_ACCOUNT_ADDRESS", "DEEPSEEK_API_KEY", "DEEPSEEK_ENABLED", "TELEGRAM_BOT_TOKEN",
                             "COINGLASS_API_KEY", "MODE"}) {
      env.set(name, std::nullopt);
    }
  }
};

Json save(ServerHarness& server, const std::string& key, const std::string& value) {
  auto r = server.post_json("/api/settings/keys", Json{{"key", key}, {"value", value}});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json();
}

std::optional<std::string> stored(const std::string& key) {
  auto rows = persistence::read_raw_meta({key});
  auto it = rows.find(key);
  if (it == rows.end()) return std::nullopt;
  return it->second;
}

Json item_of(const Json& list, const std::string& key) {
  for (const Json& item : list.at("keys")) {
    if (item.at("key") == key) return item;
  }
  return nullptr;
}

TEST(KeyMask, ShowsAtMostHalfOfAValue) {
  struct Case {
    std::string value;
    std::string masked;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "••••"},
      {"abc", "••••"},
      {"abcd", "ab••••"},
      {"abcdef", "ab••••"},  // 6 characters
      {"abcdefgh", "ab••••"},
      {"abcdefghi", "ab••••"},  // 9: four and four would show all but one
      {"abcdefghijklmno", "ab••••"},
      {"abcdefghijklmnop", "abcd••••••••mnop"},
      {"sk-ant-0123456789AB", "sk-a••••••••89AB"},  // 20 characters
      {"密钥密钥密钥", "密钥••••"},                  // characters, not bytes
      {"密钥密钥密钥密钥密钥密钥密钥密钥", "密钥密钥••••••••密钥密钥"},
  };
  for (const Case& c : cases) EXPECT_EQ(api::mask_value(c.value), c.masked) << c.value;
}

TEST(SettingsKeys, TheListShowsWhereEachValueComesFromAndNeverAValue) {
  CleanKeyEnv clean;
  const std::string address = "0x1234567890abcdef1234567890abcdef12345678";
  ServerHarness::Options opts;
  opts.env = {{"HL_ACCOUNT_ADDRESS", address}};
  ServerHarness server(opts);
  const std::string llm = "sk-ant-api03-0123456789abcdef";
  const std::string telegram = "123456789:ABCDEFghijklmnop";
  EXPECT_EQ(save(server, "LLM_API_KEY", llm), (Json{{"ok", true}}));
  EXPECT_EQ(save(server, "TELEGRAM_BOT_TOKEN", telegram), (Json{{"ok", true}}));
  env::unset("LLM_API_KEY");  // stored, but no longer in the environment

  auto r = server.get("/api/settings/keys");
  ASSERT_EQ(r.status, 200);
  for (const std::string& secret : {llm, telegram, address}) {
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
  }
  Json list = r.json();
  std::vector<std::string> order;
  for (const Json& item : list["keys"]) order.push_back(item["key"]);
  EXPECT_EQ(order, (std::vector<std::string>{"LLM_API_KEY", "ORVEX_GATEWAY_URL", "ORVEX_GATEWAY_KEY",
                                             "HL_API_KEY_ADDRESS", "HL_PRIVATE_KEY", "HL_ACCOUNT_ADDRESS",
                                             "DEEPSEEK_API_KEY", "TELEGRAM_BOT_TOKEN"}));

  // Stored encrypted, environment empty: from the database, masked from the stored text.
  Json llm_item = item_of(list, "LLM_API_KEY");
  EXPECT_EQ(llm_item["source"], "db");
  EXPECT_EQ(llm_item["has_value"], true);
  EXPECT_EQ(llm_item["masked"].get<std::string>().rfind("$enc••••••••", 0), 0u) << llm_item;
  // In both: from the database, masked from the environment's value.
  EXPECT_EQ(item_of(list, "TELEGRAM_BOT_TOKEN"),
            (Json{{"key", "TELEGRAM_BOT_TOKEN"}, {"label", "Telegram Bot"}, {"endpoint", "TELEGRAM_BOT_TOKEN"},
                  {"status", "未启用"}, {"has_value", true}, {"source", "db"}, {"masked", "1234••••••••mnop"}}));
  // Environment only.
  Json hl = item_of(list, "HL_ACCOUNT_ADDRESS");
  EXPECT_EQ(hl["source"], "env");
  EXPECT_EQ(hl["masked"], "0x12••••••••5678");
  // Nowhere.
  EXPECT_EQ(item_of(list, "DEEPSEEK_API_KEY"),
            (Json{{"key", "DEEPSEEK_API_KEY"}, {"label", "DeepSeek API"}, {"endpoint", "DEEPSEEK_API_KEY"},
                  {"status", "备选"}, {"has_value", false}, {"source", "none"}, {"masked", ""}}));
}

TEST(SettingsKeys, SavingStoresSensitiveKeysEncryptedAndAppliesThemAtOnce) {
  CleanKeyEnv clean;
  ServerHarness server;
  config::Settings& s = config::settings();
  struct Case {
    std::string key;
    std::string value;
    bool encrypted;
  };
  const Case cases[] = {
      {"LLM_API_KEY", "sk-ant-111", true},         {"ORVEX_GATEWAY_KEY", "gw-key-222", true},
      {"HL_API_KEY_ADDRESS", "0xabc", false},      {"HL_PRIVATE_KEY", "0xdeadbeef", true},
      {"HL_ACCOUNT_ADDRESS", "0xdef", false},      {"DEEPSEEK_API_KEY", "ds-333", true},
      {"TELEGRAM_BOT_TOKEN", "42:telegram", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(save(server, c.key, c.value), (Json{{"ok", true}})) << c.key;
    auto text = stored(c.key);
    ASSERT_TRUE(text) << c.key;
    if (c.encrypted) {
      EXPECT_EQ(text->rfind("$enc$", 0), 0u) << c.key;
      EXPECT_EQ(config::decrypt(*text), c.value) << c.key;
    } else {
      EXPECT_EQ(*text, c.value) << c.key;
    }
    EXPECT_EQ(env::get(c.key), c.value) << c.key;
  }
  EXPECT_EQ(s.LLM_API_KEY.get(), "sk-ant-111");
  EXPECT_TRUE(s.LLM_ENABLED.get());
  EXPECT_EQ(s.ORVEX_GATEWAY_KEY.get(), "gw-key-222");
  EXPECT_EQ(s.DEEPSEEK_API_KEY.get(), "ds-333");
  EXPECT_TRUE(s.DEEPSEEK_ENABLED.get());
  EXPECT_EQ(s.TELEGRAM_BOT_TOKEN.get(), "");  // the alerts take it up at the next start

  // An empty value keeps an empty row, empties the variable and switches the channel off.
  for (const char* key : {"LLM_API_KEY", "DEEPSEEK_API_KEY"}) {
    EXPECT_EQ(save(server, key, ""), (Json{{"ok", true}}));
    EXPECT_EQ(stored(key), "") << key;
    EXPECT_EQ(env::get(key), "") << key;
  }
  EXPECT_EQ(s.LLM_API_KEY.get(), "");
  EXPECT_FALSE(s.LLM_ENABLED.get());
  EXPECT_FALSE(s.DEEPSEEK_ENABLED.get());
}

TEST(SettingsKeys, AKeyStoreFailureIsReportedInBandAndChangesNothing) {
  CleanKeyEnv clean;
  ServerHarness server;
  fs::create_directories(server.dir() / "home" / ".orvex");
  testing::write_file(server.dir() / "home" / ".orvex" / "encryption_key", "not-a-fernet-key");
  const std::string secret = "sk-ant-never-shown-0123";
  auto r = server.post_json("/api/settings/keys", Json{{"key", "LLM_API_KEY"}, {"value", secret}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["ok"], false);
  EXPECT_FALSE(r.json()["error"].get<std::string>().empty());
  EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body;
  EXPECT_FALSE(stored("LLM_API_KEY"));
  EXPECT_FALSE(env::get("LLM_API_KEY"));
  EXPECT_FALSE(config::settings().LLM_ENABLED.get());
}

TEST(SettingsKeys, AGatewayAddressWithoutSchemeGetsHttp) {
  CleanKeyEnv clean;
  ServerHarness server;
  struct Case {
    std::string value;
    std::string applied;
  };
  const Case cases[] = {
      {"127.0.0.1:8642", "http://127.0.0.1:8642"},
      {"gateway.lan", "http://gateway.lan"},
      {"https://gw.example/v1", "https://gw.example/v1"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"", ""},
  };
  for (const Case& c : cases) {
    save(server, "ORVEX_GATEWAY_URL", c.value);
    EXPECT_EQ(stored("ORVEX_GATEWAY_URL"), c.applied) << c.value;
    EXPECT_EQ(env::get("ORVEX_GATEWAY_URL"), c.applied) << c.value;
    EXPECT_EQ(config::settings().ORVEX_GATEWAY_URL.get(), c.applied) << c.value;
  }
}

TEST(SettingsKeys, KeysOutsideTheListAreRefusedAndLeftAlone) {
  CleanKeyEnv clean;
  ServerHarness server;
  const std::string path_before = env::get("PATH").value_or("");
  for (const char* key : {"COINGLASS_API_KEY", "API_TOKEN", "PATH", "llm_api_key", ""}) {
    EXPECT_EQ(save(server, key, "x"), (Json{{"ok", false}, {"error", std::string("不允许的密钥: ") + key}})) << key;
    EXPECT_FALSE(stored(key)) << key;
  }
  EXPECT_FALSE(env::get("COINGLASS_API_KEY"));
  EXPECT_FALSE(env::get("API_TOKEN"));
  EXPECT_EQ(env::get("PATH").value_or(""), path_before);
  auto del = server.request("DELETE", "/api/settings/keys/COINGLASS_API_KEY");
  EXPECT_EQ(del.body, R"({"ok":false,"error":"不允许的密钥: COINGLASS_API_KEY"})");
}

TEST(SettingsKeys, DeletingRemovesTheRowTheVariableAndTheRunningValue) {
  CleanKeyEnv clean;
  ServerHarness::Options opts;
  opts.env = {{"DEEPSEEK_API_KEY", "from-the-environment"}, {"DEEPSEEK_ENABLED", "1"}};
  ServerHarness server(opts);
  save(server, "LLM_API_KEY", "sk-ant-1");
  ASSERT_TRUE(config::settings().LLM_ENABLED.get());
  for (const char* key : {"LLM_API_KEY", "DEEPSEEK_API_KEY", "HL_PRIVATE_KEY"}) {
    auto r = server.request("DELETE", std::string("/api/settings/keys/") + key);
    EXPECT_EQ(r.body, R"({"ok":true})") << key;
    EXPECT_FALSE(stored(key)) << key;
    EXPECT_FALSE(env::get(key)) << key;
  }
  EXPECT_EQ(config::settings().LLM_API_KEY.get(), "");
  EXPECT_FALSE(config::settings().LLM_ENABLED.get());
  EXPECT_EQ(config::settings().DEEPSEEK_API_KEY.get(), "");
  EXPECT_FALSE(config::settings().DEEPSEEK_ENABLED.get());
  EXPECT_EQ(item_of(server.get("/api/settings/keys").json(), "LLM_API_KEY")["source"], "none");
}

TEST(SettingsKeys, MalformedBodiesAre422) {
  CleanKeyEnv clean;
  ServerHarness server;
  struct Case {
    std::string body;
    std::string content_type;
  };
  const Case cases[] = {
      {R"({})", "application/json"},
      {R"({"key":"LLM_API_KEY"})", "application/json"},
      {R"({"value":"x"})", "application/json"},
      {R"({"key":"LLM_API_KEY","value":5})", "application/json"},
      {R"({"key":"LLM_API_KEY","value":null})", "application/json"},
      {R"(["LLM_API_KEY","x"])", "application/json"},
      {R"({"key":"LLM_API_KEY","value":"x"})", "text/plain"},  // a cross-site form cannot post
  };
  for (const Case& c : cases) {
    auto r = server.request("POST", "/api/settings/keys", c.body, {{"content-type", c.content_type}});
    EXPECT_EQ(r.status, 422) << c.body;
  }
  EXPECT_FALSE(stored("LLM_API_KEY"));
}

TEST(SettingsMode, ASwitchAppliesAtOncePushesAndRewritesTheEnvironmentFile) {
  CleanKeyEnv clean;
  ServerHarness server;
  const fs::path file = server.dir() / "app.env";
  // No MODE line, and the last line has no line end.
  testing::write_file(file, "# settings\nA=1\nexport B='two words'");
  ::chmod(file.c_str(), 0640);
  EXPECT_EQ(server.get("/api/settings/mode").body, R"({"mode":"dryrun"})");

  WsClient client(server.port(), "/ws");
  ASSERT_TRUE(eventually([&] {
    return async::run_on_loop_sync(server.app().loop(), [&] { return server.app().hub().client_count(); }) == 1;
  }));
  auto r = server.post_json("/api/settings/mode", Json{{"mode", "live"}});
  EXPECT_EQ(r.body, R"({"ok":true,"mode":"live"})");
  auto push = client.read_text();
  ASSERT_TRUE(push);
  Json envelope = Json::parse(*push);
  EXPECT_EQ(envelope["type"], "status");
  EXPECT_EQ(envelope["data"], (Json{{"mode", "live"}}));

  EXPECT_EQ(env::get("MODE"), "live");
  EXPECT_EQ(config::settings().MODE.get(), "live");
  EXPECT_EQ(server.get("/health").json()["mode"], "live");
  EXPECT_EQ(server.get("/api/settings/mode").body, R"({"mode":"live"})");
  EXPECT_EQ(testing::read_file(file), "# settings\nA=1\nexport B='two words'\nMODE=live\n");

  server.post_json("/api/settings/mode", Json{{"mode", "dryrun"}});
  EXPECT_EQ(testing::read_file(file), "# settings\nA=1\nexport B='two words'\nMODE=dryrun\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the user's permissions stay
  for (const auto& entry : fs::directory_iterator(server.dir().path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

TEST(SettingsMode, AMissingFileIsCreatedPrivate) {
  CleanKeyEnv clean;
  ServerHarness server;
  const fs::path file = server.dir() / "app.env";
  ASSERT_FALSE(fs::exists(file));
  EXPECT_EQ(server.post_json("/api/settings/mode", Json{{"mode", "live"}}).body, R"({"ok":true,"mode":"live"})");
  EXPECT_EQ(testing::read_file(file), "MODE=live\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SettingsMode, InvalidModesChangeNothing) {
  CleanKeyEnv clean;
  ServerHarness server;
  const fs::path file = server.dir() / "app.env";
  testing::write_file(file, "MODE=dryrun\n");
  auto r = server.post_json("/api/settings/mode", Json{{"mode", "paper"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":false,"error":"无效模式: paper，可选 dryrun / live"})");
  EXPECT_EQ(server.post_json("/api/settings/mode", Json{{"mode", "LIVE"}}).json()["ok"], false);
  EXPECT_EQ(server.post_json("/api/settings/mode", Json::object()).status, 422);
  EXPECT_EQ(server.post_json("/api/settings/mode", Json{{"mode", 1}}).status, 422);
  EXPECT_EQ(config::settings().MODE.get(), "dryrun");
  EXPECT_FALSE(env::get("MODE"));
  EXPECT_EQ(testing::read_file(file), "MODE=dryrun\n");
}

TEST(SettingsMode, AFileThatCannotBeWrittenIsReportedWhileTheSwitchHolds) {
  CleanKeyEnv clean;
  ServerHarness::Options opts;
  testing::TempDir elsewhere;
  const fs::path file = elsewhere / "missing-dir" / ".env";
  opts.configure = [&](Application& app) { app.set_env_file(file); };
  ServerHarness server(opts);
  Json r = server.post_json("/api/settings/mode", Json{{"mode", "live"}}).json();
  EXPECT_EQ(r["ok"], false);
  EXPECT_NE(r["error"].get<std::string>().find(".env"), std::string::npos) << r;
  EXPECT_EQ(config::settings().MODE.get(), "live");
  EXPECT_EQ(server.get("/api/settings/mode").body, R"({"mode":"live"})");
  EXPECT_FALSE(fs::exists(file));
}

// The auto-approval routes over a recording stand-in for the service: what
// the routes own is the body model and handing every field on.
class AutoApproveRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    api::SettingsRoutesDeps deps;
    deps.hub = &hub_;
    deps.blocking = pool_.executor();
    deps.env_file = [this] { return dir_ / ".env"; };
    deps.auto_approve.get_config = [this] {
      std::lock_guard lock(mu_);
      return config_;
    };
    deps.auto_approve.set_config = [this](const Json& update) {
      std::lock_guard lock(mu_);
      updates_.push_back(update);
      config_ = update;
      config_["stored"] = true;
      return config_;
    };
    http::Router root;
    root.mount("/api", api::settings_routes(std::move(deps)));
    server_ = std::make_unique<http::Server>(loop_, pool_, std::move(root), std::vector<std::shared_ptr<http::Layer>>{});
    port_ = server_->listen("127.0.0.1", 0);
    server_->start();
    thread_ = std::thread([this] {
      auto guard = boost::asio::make_work_guard(loop_.context());
      loop_.run();
    });
  }

  void TearDown() override {
    boost::asio::post(loop_.context(), [this] {
      server_->stop();
      loop_.stop();
    });
    thread_.join();
  }

  testing::HttpResult post(const std::string& body) {
    return testing::http_request(port_, "POST", "/api/settings/auto-approve", body,
                                 {{"content-type", "application/json"}});
  }

  testing::TempDir dir_;
  async::EventLoop loop_;
  async::WorkerPool pool_{2};
  Hub hub_{loop_};
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  Json config_ = Json{{"enabled", false}, {"confidence", "high"}, {"max_amount", 100.0}};
  std::vector<Json> updates_;
};

TEST_F(AutoApproveRoutes, EveryFieldIsAppliedAndAMissingOneTakesItsDefault) {
  auto got = testing::http_request(port_, "GET", "/api/settings/auto-approve");
  EXPECT_EQ(got.body, R"({"enabled":false,"confidence":"high","max_amount":100.0})");
  struct Case {
    std::string body;
    Json update;
  };
  const Case cases[] = {
      {R"({"enabled":true})", Json{{"enabled", true}, {"confidence", "high"}, {"max_amount", 100.0}}},
      {R"({})", Json{{"enabled", false}, {"confidence", "high"}, {"max_amount", 100.0}}},
      {R"({"enabled":true,"confidence":"low","max_amount":250})",
       Json{{"enabled", true}, {"confidence", "low"}, {"max_amount", 250.0}}},
      // The service decides what to ignore; the route hands the text on.
      {R"({"confidence":"extreme","max_amount":-50})",
       Json{{"enabled", false}, {"confidence", "extreme"}, {"max_amount", -50.0}}},
  };
  for (const Case& c : cases) {
    auto r = post(c.body);
    ASSERT_EQ(r.status, 200) << c.body;
    Json answer = c.update;
    answer["stored"] = true;
    EXPECT_EQ(r.json(), answer) << c.body;  // the service's answer
    std::lock_guard lock(mu_);
    EXPECT_EQ(updates_.back(), c.update) << c.body;
  }
  for (const char* bad : {R"({"enabled":"yes"})", R"({"max_amount":"x"})", R"({"confidence":3})", "[]", ""}) {
    EXPECT_EQ(post(bad).status, 422) << bad;
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(updates_.size(), 4u);
}

}  // namespace
}  // namespace orvex::app
