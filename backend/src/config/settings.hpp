#pragma once
// The process-wide settings, read from the environment at start. The settings
// routes replace single fields while every other thread reads them, so each
// field is its own synchronised cell: a reader sees the old or the new value,
// never a torn one.
//
// Reading rules (from_env):
//   - text: the variable's value; unset or empty gives the default.
//   - flags: see parse_flag().
//   - numbers: see parse_number(); unset, empty or blank gives the default.
//   - LLM_API_KEY: the first non-empty of ORVEX_API_KEY, ANTHROPIC_API_KEY,
//     LLM_API_KEY; LLM_ENABLED defaults to whether that key is non-empty.
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orvex::config {

// The Coinglass data gateway's public API host, used when COINGLASS_BASE is
// unset or empty.
inline constexpr const char* kDefaultCoinglassBase = "https://open-api-v4.coinglass.com";

class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value guarded by a mutex (text and other non-trivial types).
template <typename T>
class LockedField {
 public:
  LockedField() = default;
  explicit LockedField(T v) : value_(std::move(v)) {}
  LockedField(const LockedField& o) : value_(o.get()) {}
  LockedField& operator=(const LockedField& o) {
    if (this != &o) set(o.get());
    return *this;
  }
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// A lock-free value (bool, double).
template <typename T>
class AtomicField {
 public:
  AtomicField() = default;
  explicit AtomicField(T v) : value_(v) {}
  AtomicField(const AtomicField& o) : value_(o.get()) {}
  AtomicField& operator=(const AtomicField& o) {
    set(o.get());
    return *this;
  }
  T get() const { return value_.load(std::memory_order_acquire); }
  void set(T v) { value_.store(v, std::memory_order_release); }

 private:
  std::atomic<T> value_{};
};

// std::atomic<T> may only be named for trivially copyable T, hence two steps.
template <typename T, bool = std::is_trivially_copyable_v<T>>
struct HasLockFreeAtomic : std::false_type {};
template <typename T>
struct HasLockFreeAtomic<T, true> : std::bool_constant<std::atomic<T>::is_always_lock_free> {};

template <typename T>
using Field =
    std::conditional_t<HasLockFreeAtomic<T>::value, AtomicField<T>, LockedField<T>>;

class Settings {
 public:
  // Every field at its built-in default (LLM_ENABLED false: no key).
  Settings() = default;

  // Builds from the current process environment. Throws SettingsError when a
  // numeric variable does not hold a number.
  static Settings from_env();

  Field<std::string> MODE{"dryrun"};
  Field<std::string> SIGNING_SERVICE_URL{"http://127.0.0.1:8010"};
  Field<std::string> ALERT_WEBHOOK_URL{""};
  Field<std::string> TELEGRAM_BOT_TOKEN{""};
  Field<std::string> TELEGRAM_CHAT_ID{""};
  Field<double> HEALTH_POLL_S{10.0};
  Field<std::string> FRONTEND_ORIGIN{"http://localhost:5173"};
  // The perpetuals the live feed follows; fixed, not configurable.
  static constexpr std::array<std::string_view, 2> SYMBOLS{"BTC-PERP", "ETH-PERP"};
  Field<double> TAKER_FEE_PCT{0.045};
  Field<bool> ORVEX_INPROCESS{true};
  Field<std::string> LLM_API_KEY{""};
  Field<bool> LLM_ENABLED{false};
  Field<std::string> LLM_MODEL{"claude-opus-4-8"};
  Field<double> LLM_TIMEOUT_S{25.0};
  // Base URL of the Anthropic Messages API (a local stand-in in tests).
  Field<std::string> ANTHROPIC_BASE_URL{"https://api.anthropic.com"};
  Field<std::string> ORVEX_GATEWAY_URL{"http://127.0.0.1:8642"};
  Field<std::string> ORVEX_GATEWAY_KEY{""};
  Field<std::string> ORVEX_GATEWAY_MODEL{"orvex-agent"};
  Field<double> ORVEX_GATEWAY_TIMEOUT_S{90.0};
  Field<bool> DEEPSEEK_ENABLED{false};
  Field<std::string> DEEPSEEK_API_KEY{""};
  Field<std::string> DEEPSEEK_MODEL{"deepseek-chat"};
  Field<std::string> DEEPSEEK_BASE_URL{"https://api.deepseek.com"};
  Field<double> DEEPSEEK_TIMEOUT_S{60.0};
  // The whole time the research note of one signal may take, over every
  // chat channel tried; the candle-close run waits at most this long.
  Field<double> ORVEX_RESEARCH_TIMEOUT_S{8.0};
  Field<std::string> COINGLASS_API_KEY{""};
  // Base URL of the Coinglass data gateway (paths are appended). HTTPS by
  // default: the API key travels in a request header.
  Field<std::string> COINGLASS_BASE{kDefaultCoinglassBase};
};

// The one settings object. Before init_settings() it holds the defaults.
Settings& settings();

// Rebuilds the settings object from the environment, field by field.
// Throws SettingsError (and leaves the object as it was) on a bad number.
void init_settings();

// A flag variable: unset gives `fallback`; otherwise the value, trimmed and
// lower-cased, is true for "1", "true", "yes", "on" and false for anything
// else, the empty text included.
bool parse_flag(const std::optional<std::string>& value, bool fallback);

// A numeric variable: unset, empty or blank gives `fallback`; otherwise the
// trimmed value must be a finite decimal number ("10", "0.5", "1e3", "-2"),
// else SettingsError names the variable and the value.
double parse_number(std::string_view name, const std::optional<std::string>& value,
                    double fallback);

}  // namespace orvex::config
