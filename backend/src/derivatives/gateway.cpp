#include "derivatives/gateway.hpp"

#include "core/host.hpp"

namespace orvex::derivatives {

namespace {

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
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? std::string_view{} : authority.substr(0, close + 1);
  }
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
  if (!plain_authority(authority) || host_of(authority).empty() ||
      configured.find_first_of("?#") != std::string_view::npos) {
    out.error = "COINGLASS_BASE 地址无效";
    return out;
  }
  if (scheme == "http" && !is_loopback_host(host_of(authority))) {
    out.error = "COINGLASS_BASE 是发往其他主机的明文 http 地址，API key 不会明文发送（请使用 https）";
    return out;
  }
  out.url = std::string(configured);
  return out;
}

}  // namespace orvex::derivatives
