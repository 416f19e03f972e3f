#include "alerts/alert_notifier.hpp"

#include <fmt/format.h>

#include <exception>

#include "async/loop.hpp"
#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "net/http_client.hpp"

namespace orvex::alerts {

namespace asio = boost::asio;

namespace {

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string message(std::string_view prefix, std::string_view level, std::string_view title,
                    std::string_view detail) {
  std::string out = fmt::format("[{}{}] {}", prefix, upper_ascii(level), title);
  if (!detail.empty()) {
    out += '\n';
    out += detail;
  }
  return out;
}

// The transport failure without the "{method} {url}: " prefix of HttpError,
// so no part of a webhook address (which may embed a secret) reaches the log.
std::string transport_reason(const net::HttpError& e) {
  if (e.timed_out()) return "超时";
  std::string_view what = e.what();
  auto sep = what.find(": ");
  return std::string(sep == std::string_view::npos ? what : what.substr(sep + 2));
}

// One POST; the empty text on a 2xx answer, otherwise why it failed.
std::string send_json(const std::string& url, const std::string& body, const net::HttpOptions& options) {
  try {
    net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.body = body;
    request.content_type = "application/json";
    net::HttpResponse response = net::perform(request, options);
    if (response.ok()) return {};
    return fmt::format("HTTP {}", response.status);
  } catch (const net::HttpError& e) {
    return transport_reason(e);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "未知错误";
  }
}

}  // namespace

std::string telegram_api_base() {
  std::string base = env::get_or(kTelegramApiUrlVar, std::string(kTelegramApiBase));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string telegram_text(std::string_view level, std::string_view title, std::string_view detail) {
  return message("", level, title, detail);
}

std::string webhook_text(std::string_view level, std::string_view title, std::string_view detail) {
  return message("Orvex量化·", level, title, detail);
}

AlertNotifier::AlertNotifier(asio::any_io_executor blocking, std::function<AlertChannels()> channels,
                             AlertOptions options)
    : blocking_(std::move(blocking)), channels_(std::move(channels)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return static_cast<double>(now_ms()) / 1000.0; };
}

bool AlertNotifier::enabled() const {
  try {
    AlertChannels ch = channels_();
    return ch.telegram_configured() || ch.webhook_configured();
  } catch (...) {
    return false;
  }
}

bool AlertNotifier::take_cooldown(const std::string& channel, const std::string& key, double cooldown_s) {
  std::lock_guard lock(mu_);
  const double now = options_.clock();
  // A key never seen counts as last sent at time 0.
  double& last = last_sent_[{channel, key}];
  if (cooldown_s > 0 && now - last < cooldown_s) return false;
  last = now;
  return true;
}

asio::awaitable<bool> AlertNotifier::post(std::string channel, std::string url, std::string body) {
  net::HttpOptions options;
  options.timeout = options_.timeout;
  options.connect_timeout = options_.timeout;
  options.redact_path = true;  // a bot token or a webhook secret sits in the path
  options.max_body_bytes = std::size_t{64} << 10;  // the answer is never read
  auto request = [url = std::move(url), body = std::move(body), options]() { return send_json(url, body, options); };
  std::string failure;
  try {
    failure = co_await async::run_blocking(blocking_, std::move(request));
  } catch (...) {
    failure = "无法提交请求";
  }
  if (!failure.empty()) logf("[alerts] {} 告警发送失败: {}", channel, failure);
  co_return failure.empty();
}

asio::awaitable<bool> AlertNotifier::notify(Alert alert) {
  AlertChannels channels;
  bool readable = true;
  try {
    channels = channels_();
  } catch (...) {
    readable = false;
  }
  if (!readable) co_return false;
  const std::string key = alert.key.value_or(alert.title);
  bool sent = false;

  if (channels.telegram_configured() && take_cooldown("telegram", key, alert.cooldown_s)) {
    std::string url = telegram_api_base() + "/bot" + channels.telegram_bot_token + "/sendMessage";
    Json payload;
    payload["chat_id"] = channels.telegram_chat_id;
    payload["text"] = telegram_text(alert.level, alert.title, alert.detail);
    std::string body = dump_json(payload);
    bool ok = co_await post("Telegram", std::move(url), std::move(body));
    if (ok) sent = true;
  }

  if (channels.webhook_configured() && take_cooldown("webhook", key, alert.cooldown_s)) {
    const std::string text = webhook_text(alert.level, alert.title, alert.detail);
    Json payload;
    payload["text"] = text;
    payload["content"] = text;
    std::string body = dump_json(payload);
    std::string url = channels.webhook_url;
    bool ok = co_await post("Webhook", std::move(url), std::move(body));
    if (ok) sent = true;
  }
  co_return sent;
}

}  // namespace orvex::alerts
