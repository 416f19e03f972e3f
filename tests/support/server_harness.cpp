#include "server_harness.hpp"

#include "config/crypto_store.hpp"
#include "config/settings.hpp"
#include "persistence/db.hpp"

namespace orvex::testing {

ServerHarness::ServerHarness() : ServerHarness(Options{}) {}

ServerHarness::ServerHarness(Options options) {
  std::filesystem::create_directories(dir_ / "home");
  env_.set("HOME", (dir_ / "home").string());
  const std::filesystem::path data = options.data_dir.value_or(dir_ / "data");
  env_.set("ORVEX_DATA_DIR", data.string());
  if (options.frontend) {
    env_.set("FRONTEND_DIST_DIR", options.frontend->string());
  } else {
    // An empty directory: no index.html, so nothing of a developer's own
    // front-end build leaks into the tests.
    std::filesystem::create_directories(dir_ / "no-frontend");
    env_.set("FRONTEND_DIST_DIR", (dir_ / "no-frontend").string());
  }
  // The live feed must never reach the internet from a test: an address
  // where nothing listens (tests of the feed start their own exchange).
  env_.set("HL_WS_URL", "ws://127.0.0.1:9/ws");
  // Nor may the derivatives fetchers: no gateway unless a test names one.
  env_.set("COINGLASS_API_KEY", std::nullopt);
  env_.set("COINGLASS_BASE", std::nullopt);
  env_.set("HL_INFO_URL", "http://127.0.0.1:9/info");
  // Nor may the assistant's chat channels: the gateway where nothing
  // listens, no model keys (tests of the assistant name their stand-ins).
  env_.set("ORVEX_GATEWAY_URL", "http://127.0.0.1:9");
  for (const char* key : {"ORVEX_GATEWAY_KEY", "ORVEX_API_KEY", "ANTHROPIC_API_KEY", "LLM_API_KEY", "ORVEX_LLM_ENABLED",
                          "DEEPSEEK_API_KEY", "DEEPSEEK_ENABLED", "ANTHROPIC_BASE_URL", "DEEPSEEK_BASE_URL"}) {
    env_.set(key, std::nullopt);
  }
  // A token from the developer's own shell must not change what tests see.
  env_.set("API_TOKEN", std::nullopt);
  for (const auto& [k, v] : options.env) env_.set(k, v);
  // The database layer and the key store read their locations once per
  // process; point them at this server's directories.
  persistence::set_data_dir_for_tests(data);
  config::reset_key_cache_for_tests();
  config::init_settings();
  app_ = std::make_unique<app::Application>();
  // The mode switch rewrites this file, never the checkout's own .env.
  app_->set_env_file(dir_ / "app.env");
  if (options.configure) options.configure(*app_);
  port_ = app_->listen("127.0.0.1", 0);
  thread_ = std::thread([this] { exit_code_ = app_->run(false); });
  // Tests seed the store and the database: wait until the start sequence
  // has created them.
  eventually([this] { return app_->start_finished(); }, std::chrono::seconds(60), std::chrono::milliseconds(5));
}

void ServerHarness::stop() {
  if (!thread_.joinable()) return;
  app_->request_stop();
  thread_.join();
}

ServerHarness::~ServerHarness() {
  stop();
  persistence::set_data_dir_for_tests(std::nullopt);
  persistence::set_checkpoint_on_every_close(false);  // the stop switched it on
  config::reset_key_cache_for_tests();
}

}  // namespace orvex::testing
