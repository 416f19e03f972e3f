#include "app/api/settings_routes.hpp"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/hub.hpp"
#include "async/loop.hpp"
#include "config/crypto_store.hpp"
#include "config/settings.hpp"
#include "core/atomic_file.hpp"
#include "core/dotenv.hpp"
#include "core/env.hpp"
#include "http/validation.hpp"
#include "persistence/state_repo.hpp"

namespace orvex::app::api {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

struct ManagedKey {
  const char* key;
  const char* label;
  const char* status;
};

// The keys the settings screen manages, in the order it lists them.
constexpr std::array<ManagedKey, 8> kManagedKeys{{
    {"LLM_API_KEY", "Claude / Anthropic", "可选"},
    {"ORVEX_GATEWAY_URL", "Orvex Gateway 地址", "可选"},
    {"ORVEX_GATEWAY_KEY", "Orvex Gateway 密钥", "可选"},
    {"HL_API_KEY_ADDRESS", "API 钱包地址", "signing"},
    {"HL_PRIVATE_KEY", "API 随机私钥", "signing"},
    {"HL_ACCOUNT_ADDRESS", "Hyperliquid 主账户地址", "signing"},
    {"DEEPSEEK_API_KEY", "DeepSeek API", "备选"},
    {"TELEGRAM_BOT_TOKEN", "Telegram Bot", "未启用"},
}};

bool is_managed(const std::string& key) {
  for (const ManagedKey& k : kManagedKeys) {
    if (key == k.key) return true;
  }
  return false;
}

http::Response in_band_failure(const std::string& error) {
  Json j;
  j["ok"] = false;
  j["error"] = error;
  return http::Response::json(j);
}

http::Response in_band_ok() {
  Json j;
  j["ok"] = true;
  return http::Response::json(j);
}

// A failure text never carries the value being saved.
std::string scrub(std::string text, const std::string& value) {
  if (value.empty()) return text;
  for (auto pos = text.find(value); pos != std::string::npos; pos = text.find(value, pos)) {
    text.replace(pos, value.size(), "••••");
  }
  return text;
}

// Saves and deletes run on worker threads; one at a time, so the database,
// the environment and the settings never end up holding different values.
std::mutex& key_write_mutex() {
  static std::mutex mu;
  return mu;
}

// The running settings fields that follow a saved or deleted key. The
// exchange keys are read from the environment at each use; the Telegram
// token is taken up at the next start.
void apply_to_settings(const std::string& key, const std::string& value) {
  config::Settings& s = config::settings();
  if (key == "LLM_API_KEY") {
    s.LLM_API_KEY.set(value);
    s.LLM_ENABLED.set(!value.empty());
  } else if (key == "ORVEX_GATEWAY_URL") {
    s.ORVEX_GATEWAY_URL.set(value);
  } else if (key == "ORVEX_GATEWAY_KEY") {
    s.ORVEX_GATEWAY_KEY.set(value);
  } else if (key == "DEEPSEEK_API_KEY") {
    s.DEEPSEEK_API_KEY.set(value);
    s.DEEPSEEK_ENABLED.set(!value.empty());
  }
}

http::Response list_keys(const http::Request&) {
  std::vector<std::string> names;
  for (const ManagedKey& k : kManagedKeys) names.emplace_back(k.key);
  // Raw texts: sensitive ones stay encrypted, and the mask is made from them.
  const std::map<std::string, std::string> stored = persistence::read_raw_meta(names);
  Json keys = Json::array();
  for (const ManagedKey& k : kManagedKeys) {
    const std::string env_value = env::get(k.key).value_or("");
    auto it = stored.find(k.key);
    const std::string db_value = it == stored.end() ? std::string() : it->second;
    const std::string& v = env_value.empty() ? db_value : env_value;
    Json item;
    item["key"] = k.key;
    item["label"] = k.label;
    item["endpoint"] = k.key;
    item["status"] = k.status;
    item["has_value"] = !v.empty();
    item["source"] = !db_value.empty() ? "db" : (!env_value.empty() ? "env" : "none");
    item["masked"] = mask_value(v);
    keys.push_back(std::move(item));
  }
  Json out;
  out["keys"] = std::move(keys);
  return http::Response::json(out);
}

http::Response save_key(const http::Request& req) {
  http::BodyReader body(req);
  body.require_object();
  const std::string key = body.required_string("key");
  std::string value = body.required_string("value");
  body.finish();
  if (!is_managed(key)) return in_band_failure("不允许的密钥: " + key);
  // The environment cannot hold a NUL: the running value would differ from the stored one.
  if (value.find('\0') != std::string::npos) return in_band_failure("密钥值不能包含空字符");
  if (key == "ORVEX_GATEWAY_URL" && !value.empty() && value.find("://") == std::string::npos) {
    value = "http://" + value;
  }
  std::lock_guard lock(key_write_mutex());
  try {
    const std::string stored =
        config::is_sensitive_key(key) && !value.empty() ? config::encrypt(value) : value;
    persistence::set_raw_meta(key, stored);
    env::set(key, value);
    apply_to_settings(key, value);
  } catch (const std::exception& e) {
    return in_band_failure(scrub(e.what(), value));
  }
  return in_band_ok();
}

http::Response delete_key(const http::Request& req) {
  const std::string& key = req.param("key");
  if (!is_managed(key)) return in_band_failure("不允许的密钥: " + key);
  std::lock_guard lock(key_write_mutex());
  try {
    persistence::delete_meta(key);
    // Also when the value came from the environment file or the process
    // environment: the key is gone until it is saved again or the next start.
    env::unset(key);
    apply_to_settings(key, "");
  } catch (const std::exception& e) {
    return in_band_failure(e.what());
  }
  return in_band_ok();
}

http::Response get_mode(const http::Request&) {
  Json j;
  j["mode"] = env::get_or("MODE", "dryrun");
  return http::Response::json(j);
}

// The mode switch: applied at once on the loop, then written to the
// environment file on a worker.
class ModeSwitch : public std::enable_shared_from_this<ModeSwitch> {
 public:
  ModeSwitch(Hub* hub, asio::any_io_executor blocking, std::function<fs::path()> env_file)
      : hub_(hub), blocking_(std::move(blocking)), env_file_(std::move(env_file)) {}

  asio::awaitable<http::Response> post(http::Request req) {
    http::BodyReader body(req);
    body.require_object();
    const std::string mode = body.required_string("mode");
    body.finish();
    if (mode != "dryrun" && mode != "live") {
      co_return in_band_failure("无效模式: " + mode + "，可选 dryrun / live");
    }
    env::set("MODE", mode);
    config::settings().MODE.set(mode);
    Json pushed;
    pushed["mode"] = mode;
    hub_->broadcast("status", pushed);
    {
      std::lock_guard lock(latest_mu_);
      latest_ = mode;
    }
    std::shared_ptr<ModeSwitch> self = shared_from_this();
    auto work = [self]() { return self->persist(); };
    std::optional<std::string> failure = co_await async::run_blocking(blocking_, std::move(work));
    if (failure) co_return in_band_failure(*failure);
    Json ok;
    ok["ok"] = true;
    ok["mode"] = mode;
    co_return http::Response::json(ok);
  }

 private:
  // Writes the newest mode, one rewrite at a time: whichever rewrite runs
  // last, the file ends with the mode of the last switch, as the running
  // settings do. The failure's text, or nullopt.
  std::optional<std::string> persist() {
    std::lock_guard write_lock(write_mu_);
    std::string mode;
    {
      std::lock_guard lock(latest_mu_);
      mode = latest_;
    }
    try {
      const fs::path file = env_file_();
      const std::string text = read_file_if_exists(file).value_or("");
      replace_file_atomically(file, set_dotenv_value(text, "MODE", mode));
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  }

  Hub* hub_;
  asio::any_io_executor blocking_;
  std::function<fs::path()> env_file_;
  std::mutex write_mu_;
  std::mutex latest_mu_;
  std::string latest_;
};

http::Response auto_approve_set(const AutoApproveAccess& access, const http::Request& req) {
  http::BodyReader body(req);
  body.require_object();
  // Every field is applied; one left out of the body with its default.
  Json update;
  update["enabled"] = body.bool_or("enabled", false);
  update["confidence"] = body.string_or("confidence", "high");
  update["max_amount"] = body.number_or("max_amount", 100.0);
  body.finish();
  return http::Response::json(access.set_config(update));
}

}  // namespace

std::string mask_value(std::string_view value) {
  std::vector<std::size_t> starts;  // byte offset of each code point
  for (std::size_t i = 0; i < value.size(); ++i) {
    if ((static_cast<unsigned char>(value[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  const std::size_t n = starts.size();
  auto first = [&](std::size_t k) { return std::string(value.substr(0, k < n ? starts[k] : value.size())); };
  auto last = [&](std::size_t k) { return std::string(value.substr(starts[n - k])); };
  if (n == 0) return "";
  if (n < 4) return "••••";
  if (n < 16) return first(2) + "••••";
  return first(4) + "••••••••" + last(4);
}

http::Router settings_routes(SettingsRoutesDeps deps) {
  http::Router r;
  r.add("GET", "/settings/keys", list_keys);
  r.add("POST", "/settings/keys", save_key);
  r.add("DELETE", "/settings/keys/{key}", delete_key);
  if (deps.auto_approve.get_config && deps.auto_approve.set_config) {
    AutoApproveAccess access = deps.auto_approve;
    r.add("GET", "/settings/auto-approve",
          [access](const http::Request&) { return http::Response::json(access.get_config()); });
    r.add("POST", "/settings/auto-approve",
          [access](const http::Request& req) { return auto_approve_set(access, req); });
  }
  r.add("GET", "/settings/mode", get_mode);
  auto mode = std::make_shared<ModeSwitch>(deps.hub, deps.blocking, deps.env_file);
  r.add_loop("POST", "/settings/mode", [mode](http::Request req) { return mode->post(std::move(req)); });
  return r;
}

}  // namespace orvex::app::api
