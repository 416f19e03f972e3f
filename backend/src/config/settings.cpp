#include "config/settings.hpp"

#include <cmath>

#include "core/env.hpp"
#include "core/pyfmt.hpp"

namespace orvex::config {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string text_var(const char* name, const std::string& fallback) {
  return env::get_or(name, fallback);
}

double number_var(const char* name, double fallback) {
  return parse_number(name, env::get(name), fallback);
}

bool flag_var(const char* name, bool fallback) { return parse_flag(env::get(name), fallback); }

}  // namespace

bool parse_flag(const std::optional<std::string>& value, bool fallback) {
  if (!value) return fallback;
  std::string v(trim(*value));
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

double parse_number(std::string_view name, const std::optional<std::string>& value,
                    double fallback) {
  if (!value || trim(*value).empty()) return fallback;
  const std::optional<double> parsed = pyfmt::parse_float(*value);
  if (!parsed || !std::isfinite(*parsed)) {
    throw SettingsError("环境变量 " + std::string(name) + " 的值无效: '" + *value + "'（应为十进制数字）");
  }
  return *parsed;
}

Settings Settings::from_env() {
  Settings s;
  s.MODE.set(text_var("MODE", s.MODE.get()));
  s.SIGNING_SERVICE_URL.set(text_var("SIGNING_SERVICE_URL", s.SIGNING_SERVICE_URL.get()));
  s.ALERT_WEBHOOK_URL.set(text_var("ALERT_WEBHOOK_URL", s.ALERT_WEBHOOK_URL.get()));
  s.TELEGRAM_BOT_TOKEN.set(text_var("TELEGRAM_BOT_TOKEN", s.TELEGRAM_BOT_TOKEN.get()));
  s.TELEGRAM_CHAT_ID.set(text_var("TELEGRAM_CHAT_ID", s.TELEGRAM_CHAT_ID.get()));
  s.HEALTH_POLL_S.set(number_var("HEALTH_POLL_S", s.HEALTH_POLL_S.get()));
  s.FRONTEND_ORIGIN.set(text_var("FRONTEND_ORIGIN", s.FRONTEND_ORIGIN.get()));
  s.TAKER_FEE_PCT.set(number_var("TAKER_FEE_PCT", s.TAKER_FEE_PCT.get()));
  s.ORVEX_INPROCESS.set(flag_var("ORVEX_INPROCESS", s.ORVEX_INPROCESS.get()));

  std::string llm_key;
  for (const char* var : {"ORVEX_API_KEY", "ANTHROPIC_API_KEY", "LLM_API_KEY"}) {
    llm_key = text_var(var, "");
    if (!llm_key.empty()) break;
  }
  s.LLM_ENABLED.set(flag_var("ORVEX_LLM_ENABLED", !llm_key.empty()));
  s.LLM_API_KEY.set(std::move(llm_key));
  s.LLM_MODEL.set(text_var("ORVEX_LLM_MODEL", s.LLM_MODEL.get()));
  s.LLM_TIMEOUT_S.set(number_var("ORVEX_LLM_TIMEOUT_S", s.LLM_TIMEOUT_S.get()));
  s.ANTHROPIC_BASE_URL.set(text_var("ANTHROPIC_BASE_URL", s.ANTHROPIC_BASE_URL.get()));

  s.ORVEX_GATEWAY_URL.set(text_var("ORVEX_GATEWAY_URL", s.ORVEX_GATEWAY_URL.get()));
  s.ORVEX_GATEWAY_KEY.set(text_var("ORVEX_GATEWAY_KEY", s.ORVEX_GATEWAY_KEY.get()));
  s.ORVEX_GATEWAY_MODEL.set(text_var("ORVEX_GATEWAY_MODEL", s.ORVEX_GATEWAY_MODEL.get()));
  s.ORVEX_GATEWAY_TIMEOUT_S.set(
      number_var("ORVEX_GATEWAY_TIMEOUT_S", s.ORVEX_GATEWAY_TIMEOUT_S.get()));

  s.DEEPSEEK_ENABLED.set(flag_var("DEEPSEEK_ENABLED", s.DEEPSEEK_ENABLED.get()));
  s.DEEPSEEK_API_KEY.set(text_var("DEEPSEEK_API_KEY", s.DEEPSEEK_API_KEY.get()));
  s.DEEPSEEK_MODEL.set(text_var("DEEPSEEK_MODEL", s.DEEPSEEK_MODEL.get()));
  s.DEEPSEEK_BASE_URL.set(text_var("DEEPSEEK_BASE_URL", s.DEEPSEEK_BASE_URL.get()));
  s.DEEPSEEK_TIMEOUT_S.set(number_var("DEEPSEEK_TIMEOUT_S", s.DEEPSEEK_TIMEOUT_S.get()));
  s.ORVEX_RESEARCH_TIMEOUT_S.set(number_var("ORVEX_RESEARCH_TIMEOUT_S", s.ORVEX_RESEARCH_TIMEOUT_S.get()));

  s.COINGLASS_API_KEY.set(text_var("COINGLASS_API_KEY", s.COINGLASS_API_KEY.get()));
  s.COINGLASS_BASE.set(text_var("COINGLASS_BASE", s.COINGLASS_BASE.get()));
  return s;
}

Settings& settings() {
  static Settings instance;
  return instance;
}

void init_settings() {
  Settings fresh = Settings::from_env();  // may throw: the live object stays intact
  settings() = fresh;
}

}  // namespace orvex::config
