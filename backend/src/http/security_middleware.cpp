#include "http/security_middleware.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace orvex::http {

namespace {

constexpr std::string_view kUnauthorized = "Unauthorized — 需要有效的 Bearer token";
constexpr std::string_view kTooMany = "请求过于频繁，请稍后重试";
constexpr std::string_view kBadHost = "Host 请求头无效：只接受本机地址";
constexpr std::string_view kBadOrigin = "不允许的来源";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::array<unsigned char, 32> sha256(std::string_view data) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size()) {
    // Cannot happen with a working libcrypto; a digest of all 0xFF matches
    // nothing a caller could send, so authentication fails closed.
    out.fill(0xFF);
  }
  return out;
}

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Paths that never need the token: the health check, the push socket (it
// checks its own token) and the front end's files. Never anything under
// /api: a route whose last segment is a parameter would otherwise be open to
// anyone who ends the path in ".html".
bool exempt_from_token(std::string_view p) {
  if (p == "/api" || p.starts_with("/api/")) return false;
  for (std::string_view prefix : {"/health", "/ws", "/assets"}) {
    if (p.starts_with(prefix)) return true;
  }
  for (std::string_view exact : {"/", "/index.html", "/favicon.ico"}) {
    if (p == exact) return true;
  }
  return p.ends_with(".html") || p.ends_with(".ico");
}

std::string origin_of(const std::string& host, std::uint16_t port) {
  std::string h = lower(host);
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  return "http://" + h + ":" + std::to_string(port);
}

}  // namespace

std::optional<HostHeader> parse_host_header(std::string_view value) {
  std::string_view v = value;
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  HostHeader out;
  std::string_view port_text;
  if (v.front() == '[') {
    auto close = v.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = lower(v.substr(1, close - 1));
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    auto colon = v.find(':');
    if (colon != std::string_view::npos) {
      port_text = v.substr(colon + 1);
      v = v.substr(0, colon);
      if (port_text.empty()) return std::nullopt;
    }
    out.host = lower(v);
  }
  if (out.host.empty()) return std::nullopt;
  for (char c : out.host) {
    // No white space, commas (two Host headers joined) or other delimiters.
    if (is_space(c) || c == ',' || c == '/' || c == '@' || c == '[' || c == ']') return std::nullopt;
  }
  if (!port_text.empty()) {
    if (port_text.size() > 5) return std::nullopt;
    unsigned long port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(port);
  }
  return out;
}

SecurityMiddleware::SecurityMiddleware(SecurityOptions options, Clock clock)
    : limits_(std::move(options.limits)),
      default_limit_(options.default_limit),
      window_s_(options.window_s),
      clock_(clock ? std::move(clock) : Clock(steady_seconds)) {
  std::string token = trim(options.token);
  auth_on_ = !token.empty();
  if (auth_on_) token_digest_ = sha256(token);
  // Overwrite the copies this object held before they are freed.
  OPENSSL_cleanse(token.data(), token.size());
  OPENSSL_cleanse(options.token.data(), options.token.size());
  for (const auto& o : options.ws_origins) ws_origins_.push_back(lower(o));
  last_purge_ = clock_();
}

void SecurityMiddleware::set_listener(const std::string& host, std::uint16_t port) {
  loopback_only_ = is_loopback_host(host);
  port_ = port;
  ws_origins_.push_back(origin_of(host, port));
}

void SecurityMiddleware::set_clock(Clock clock) {
  clock_ = std::move(clock);
  last_purge_ = clock_();
}

bool SecurityMiddleware::token_matches(std::string_view candidate) const {
  // Digests of equal length compared in constant time: the time taken does
  // not depend on where the first difference is, nor on the token's length.
  const auto digest = sha256(candidate);
  return CRYPTO_memcmp(digest.data(), token_digest_.data(), digest.size()) == 0;
}

bool SecurityMiddleware::bearer_ok(const Request& req) const {
  auto header = req.header("authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!header || !std::string_view(*header).starts_with(kScheme)) return false;
  return token_matches(std::string_view(*header).substr(kScheme.size()));
}

bool SecurityMiddleware::host_ok(const Request& req) const {
  if (!loopback_only_) return true;
  auto value = req.header("host");
  if (!value) return false;
  auto parsed = parse_host_header(*value);
  if (!parsed || !is_loopback_host(parsed->host)) return false;
  // A Host without a port means the scheme's default port.
  return parsed->port.value_or(80) == port_;
}

bool SecurityMiddleware::origin_ok(const Request& req) const {
  auto origin = req.header("origin");
  if (!origin) return true;  // not a browser page: nothing to tell apart
  const std::string o = lower(trim(*origin));
  if (std::find(ws_origins_.begin(), ws_origins_.end(), o) != ws_origins_.end()) return true;
  // The page that this server itself served.
  auto host = req.header("host");
  return host && !host->empty() && o == "http://" + lower(trim(*host));
}

std::size_t SecurityMiddleware::tracked_entries() const {
  std::size_t n = 0;
  for (const auto& [path, clients] : windows_) n += clients.size();
  return n;
}

bool SecurityMiddleware::within_rate(const std::string& path, const std::string& client) {
  auto it = limits_.find(path);
  const int limit = it == limits_.end() ? default_limit_ : it->second;
  if (limit <= 0) return true;
  const double now = clock_();
  if (now - last_purge_ > window_s_) {
    // Bounds the table by the clients and paths of the last window.
    last_purge_ = now;
    for (auto p = windows_.begin(); p != windows_.end();) {
      for (auto c = p->second.begin(); c != p->second.end();) {
        auto& times = c->second;
        while (!times.empty() && now - times.front() >= window_s_) times.pop_front();
        c = times.empty() ? p->second.erase(c) : std::next(c);
      }
      p = p->second.empty() ? windows_.erase(p) : std::next(p);
    }
  }
  auto& times = windows_[path][client];
  // Recorded before the test: refused requests count too.
  times.push_back(now);
  while (!times.empty() && now - times.front() >= window_s_) times.pop_front();
  return times.size() <= static_cast<std::size_t>(limit);
}

std::optional<Response> SecurityMiddleware::before(const Request& req) {
  if (!host_ok(req)) return Response::error(400, kBadHost);
  if (auth_on_ && !exempt_from_token(req.path) && !bearer_ok(req)) {
    return Response::error(401, kUnauthorized);
  }
  if (req.path.starts_with("/api/") && !within_rate(req.path, req.remote_addr)) {
    return Response::error(429, kTooMany);
  }
  return std::nullopt;
}

boost::asio::awaitable<void> SecurityMiddleware::after(const Request&, Response&) { co_return; }

std::optional<Response> SecurityMiddleware::check_upgrade(const Request& req) const {
  if (!host_ok(req)) return Response::error(400, kBadHost);
  if (!origin_ok(req)) return Response::error(403, kBadOrigin);
  if (auth_on_) {
    auto token = req.query_param("token");
    bool ok = token ? token_matches(*token) : bearer_ok(req);
    if (!ok) return Response::error(401, kUnauthorized);
  }
  return std::nullopt;
}

}  // namespace orvex::http
