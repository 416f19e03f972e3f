/*
 * Checks the configured gateway base URL and performs one authenticated, blocking GET against it.
 * check_gateway_base trims the setting and checks it into a GatewayBase. base_to_start adds the
 * empty-key check and the once-per-process cleartext warning before a fetcher starts. gateway_get
 * sends the key header, caps the body size and reports every failure as an error string rather
 * than an exception.
 */
#include "derivatives/gateway.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

#include "core/host.hpp"
#include "core/log.hpp"
#include "net/http_client.hpp"

namespace orvex::derivatives {

namespace {

// The answers are lists of some hundred records at most.
constexpr std::size_t kMaxBodyBytes = std::size_t{16} << 20;

// Shared by every caller in the process. The first cleartext warning sets it; only
// reset_cleartext_warning clears it.
std::atomic<bool> cleartext_warned{false};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Host, optional port: letters, digits, '.', '-', ':' and IPv6 brackets
// only, so no other URL parser can read a different host out of it.
bool plain_authority(std::string_view authority) {
  if (authority.empty()) return false;
  for (char c : authority) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

// The host part of a plain authority ("[::1]:8080" -> "[::1]").
std::string_view host_of(std::string_view authority) {
  // A bracketed IPv6 host with no ']' yields an empty host, which check_gateway_base rejects.
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? std::string_view{} : authority.substr(0, close + 1);
  }
  // With no port, find returns npos and the whole authority is the host; ":8080" yields an empty
  // host.
  return authority.substr(0, authority.find(':'));
}

}  // namespace

GatewayBase check_gateway_base(std::string_view configured) {
  while (!configured.empty() && is_space(configured.front())) configured.remove_prefix(1);
  while (!configured.empty() && (is_space(configured.back()) || configured.back() == '/')) configured.remove_suffix(1);
  GatewayBase out;
  if (configured.empty()) {
    out.error = "COINGLASS_BASE 未设置";
    return out;
  }
  const std::string scheme = lower(configured.substr(0, configured.find("://")));
  const auto sep = configured.find("://");
  if (sep == std::string_view::npos || (scheme != "http" && scheme != "https")) {
    out.error = "COINGLASS_BASE 不是 http:// 或 https:// 地址";
    return out;
  }
  const std::string_view rest = configured.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  // '@' fails plain_authority, so a user name is refused; a '?' or '#' anywhere in the trimmed
  // value is refused too.
  if (!plain_authority(authority) || host_of(authority).empty() ||
      configured.find_first_of("?#") != std::string_view::npos) {
    out.error = "COINGLASS_BASE 地址无效";
    return out;
  }
  // Only plain http to a host that is_loopback_host rejects counts as cleartext; https never does.
  out.cleartext = scheme == "http" && !is_loopback_host(host_of(authority));
  out.url = std::string(configured);
  return out;
}

void warn_if_cleartext(const GatewayBase& base) {
  // exchange sets the flag and returns its old value, so among concurrent callers only the one
  // that saw false logs.
  if (base.ok() && base.cleartext && !cleartext_warned.exchange(true)) log_line(kCleartextWarning);
}

void reset_cleartext_warning() { cleartext_warned = false; }

GatewayAnswer gateway_get(const std::string& base, const std::string& api_key, std::chrono::milliseconds timeout,
                          const std::string& path, const QueryParams& query) {
  GatewayAnswer out;
  try {
    net::HttpOptions options;
    options.timeout = timeout;
    // The connect phase may never outlast the whole request: with a 2000 ms timeout, connecting
    // gets at most 2000 ms.
    options.connect_timeout = std::min(timeout, options.connect_timeout);
    options.max_body_bytes = kMaxBodyBytes;
    options.headers.emplace_back(kApiKeyHeader, api_key);
    const net::HttpResponse response = net::http_get(base + path, query, options);
    net::raise_for_status(response);
    // Parsing with exceptions off yields a discarded value on malformed text; that becomes an
    // error with a null body.
    out.body = Json::parse(response.body, nullptr, false);
    if (out.body.is_discarded()) {
      out.body = nullptr;
      out.error = "响应不是有效的 JSON";
    }
  } catch (const std::exception& e) {
    out.body = nullptr;
    out.error = e.what();
  }
  return out;
}

std::optional<GatewayBase> base_to_start(std::string_view tag, const std::string& api_key,
                                         std::string_view configured) {
  // The key is checked first, so an empty key skips start without the base being checked. The
  // warning is given only for a usable base.
  if (api_key.empty()) {
    logf("{} API key 为空，跳过启动", tag);
    return std::nullopt;
  }
  GatewayBase base = check_gateway_base(configured);
  if (!base.ok()) {
    logf("{} {}，跳过启动", tag, base.error);
    return std::nullopt;
  }
  warn_if_cleartext(base);
  return base;
}

}  // namespace orvex::derivatives
