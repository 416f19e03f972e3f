#pragma once
// External alerts: a Telegram bot and a generic chat webhook, told about
// serious state changes (a service going down or coming back, the kill
// switch being tripped).
//
// Best effort: notify() never fails its caller, and each request is bounded
// by a 5 s time-out. A cooldown per channel and key keeps a flapping
// condition from flooding the channels. The cooldown is kept per channel on
// purpose: with one entry shared by both channels, a Telegram channel that is
// configured but failing would use up an alert's cooldown and the webhook
// would never hear of it. Now each configured channel gets each alert once
// per cooldown.
//
// The HTTP calls block (libcurl), so they run on the blocking executor and
// the awaiting coroutine resumes on its own executor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvex::alerts {

inline constexpr double kDefaultCooldownS = 300.0;

// The public Telegram Bot API; the variable kTelegramApiUrlVar (read at every
// alert) points the bot elsewhere, e.g. at a local server in tests.
inline constexpr std::string_view kTelegramApiBase = "https://api.telegram.org";
inline constexpr const char* kTelegramApiUrlVar = "TELEGRAM_API_URL";

// The base URL in use, without a trailing slash.
std::string telegram_api_base();

// Where alerts go. A channel is configured when its fields are non-empty.
struct AlertChannels {
  std::string telegram_bot_token;
  std::string telegram_chat_id;
  std::string webhook_url;

  bool telegram_configured() const { return !telegram_bot_token.empty() && !telegram_chat_id.empty(); }
  bool webhook_configured() const { return !webhook_url.empty(); }
};

// "[{LEVEL}] {title}" / "[Orvex量化·{LEVEL}] {title}", then a line break and
// the detail when it is not empty.
std::string telegram_text(std::string_view level, std::string_view title, std::string_view detail);
std::string webhook_text(std::string_view level, std::string_view title, std::string_view detail);

struct Alert {
  std::string title;
  std::string detail;
  std::optional<std::string> key;  // the cooldown key; the title when absent
  std::string level = "warning";
  double cooldown_s = kDefaultCooldownS;  // not above 0: no cooldown
};

struct AlertOptions {
  std::chrono::milliseconds timeout{5000};  // per request, connect included
  // Wall-clock seconds, for the cooldown table (tests step it by hand).
  std::function<double()> clock;
};

class AlertNotifier {
 public:
  // `channels` is asked at every alert (the application reads the settings).
  AlertNotifier(boost::asio::any_io_executor blocking, std::function<AlertChannels()> channels,
                AlertOptions options = {});
  AlertNotifier(const AlertNotifier&) = delete;
  AlertNotifier& operator=(const AlertNotifier&) = delete;

  // True when the Telegram or the webhook channel is configured.
  bool enabled() const;

  // Sends the alert to every configured channel whose cooldown for the key
  // has passed (Telegram first, then the webhook), each recording the time
  // before it sends, whether the request then succeeds or not. Returns true
  // when at least one channel answered with a 2xx status. Never throws.
  boost::asio::awaitable<bool> notify(Alert alert);

 private:
  // True when the channel may send now; records the time when it may.
  bool take_cooldown(const std::string& channel, const std::string& key, double cooldown_s);
  boost::asio::awaitable<bool> post(std::string channel, std::string url, std::string body);

  boost::asio::any_io_executor blocking_;
  std::function<AlertChannels()> channels_;
  AlertOptions options_;
  std::mutex mu_;
  // (channel, key) -> wall-clock seconds of the last alert let through.
  std::map<std::pair<std::string, std::string>, double> last_sent_;
};

}  // namespace orvex::alerts
