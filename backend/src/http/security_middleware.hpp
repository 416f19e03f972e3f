#pragma once
// The security layer of the HTTP frame: the Host check against DNS
// rebinding, the optional bearer token, and a per-path, per-client rate limit
// over a sliding window for the API. The same object checks WebSocket
// upgrades (Host, Origin, token), which pass none of the HTTP layers.
//
// The token itself is never kept: only its SHA-256 digest, so it cannot reach
// a log line, an error text or an answer from here.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/host.hpp"
#include "http/layers.hpp"

namespace orvex::http {

struct SecurityOptions {
  // Trimmed of surrounding white space here; empty switches authentication off.
  std::string token;
  // Requests per window for exact request paths under /api/; others get
  // `default_limit`. A limit of 0 or less switches limiting off for its path.
  std::map<std::string, int> limits;
  int default_limit = 120;
  double window_s = 60.0;
  // Origins a WebSocket client may come from, besides the page's own origin
  // (the one its Host header names) and the listener's own address.
  std::vector<std::string> ws_origins;
};

class SecurityMiddleware : public Layer {
 public:
  // Monotonic seconds.
  using Clock = std::function<double()>;

  explicit SecurityMiddleware(SecurityOptions options, Clock clock = {});

  // The bound listener. When `host` is a loopback address every request and
  // upgrade must name a loopback host with `port` in its Host header; the
  // listener's address also joins the WebSocket origins. Call before serving.
  void set_listener(const std::string& host, std::uint16_t port);
  // Replaces the clock (tests); call before serving.
  void set_clock(Clock clock);

  bool auth_enabled() const { return auth_on_; }
  // How many (path, client) request lists the window table holds.
  std::size_t tracked_entries() const;
  bool host_check_enabled() const { return loopback_only_; }

  // Host check (400), token (401), then the rate limit for /api/ (429).
  // Loop thread.
  std::optional<Response> before(const Request& req) override;
  boost::asio::awaitable<void> after(const Request& req, Response& res) override;

  // A WebSocket upgrade: Host check (400), Origin (403), then the token, from
  // the query parameter `token` or a bearer header (401). nullopt accepts.
  std::optional<Response> check_upgrade(const Request& req) const;

 private:
  bool token_matches(std::string_view candidate) const;
  bool bearer_ok(const Request& req) const;
  bool host_ok(const Request& req) const;
  bool origin_ok(const Request& req) const;
  bool within_rate(const std::string& path, const std::string& client);

  bool auth_on_ = false;
  std::array<unsigned char, 32> token_digest_{};
  std::map<std::string, int> limits_;
  int default_limit_;
  double window_s_;
  std::vector<std::string> ws_origins_;
  Clock clock_;
  bool loopback_only_ = false;
  std::uint16_t port_ = 0;
  // path -> client address -> request times inside the window, oldest first.
  std::map<std::string, std::map<std::string, std::deque<double>>> windows_;
  double last_purge_;
};

// "localhost", any 127.0.0.0/8 address (also IPv4-mapped), or ::1 (with or
// without brackets).
using orvex::is_loopback_host;

// Splits a Host header into its host and optional port ("[::1]:8000",
// "localhost", "127.0.0.1:80"); nullopt when it is malformed.
struct HostHeader {
  std::string host;  // lower case, IPv6 without brackets
  std::optional<std::uint16_t> port;
};
std::optional<HostHeader> parse_host_header(std::string_view value);

}  // namespace orvex::http
