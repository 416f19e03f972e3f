#pragma once
// An outgoing WebSocket connection, over TLS (wss://) or plain TCP (ws://),
// driven by coroutines on one executor. TLS always verifies the server's
// chain against a CA file and its host name; there is no way to turn either
// check off. Beast stays inside the .cpp file.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvex::net {

// A failed or lost connection: resolve, connect, TLS or WebSocket handshake,
// read or write errors, an abnormal close by the peer, time-outs and
// cancellation. what() says which step failed and why.
class WsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The parts of a ws:// or wss:// URL.
struct WsUrl {
  bool tls = true;
  std::string host;    // without brackets for IPv6 literals
  std::string port;    // "443" / "80" when the URL names none
  std::string target;  // path and query, at least "/"

  bool operator==(const WsUrl&) const = default;
};

// Parses `url`; nullopt for another scheme, a missing host, user info, a
// fragment or a port outside 1..65535.
std::optional<WsUrl> parse_ws_url(std::string_view url);

struct WsOptions {
  // Resolve, TCP connect, TLS and WebSocket handshakes together.
  std::chrono::milliseconds connect_timeout{10'000};
  // While no message arrives, a ping goes out every interval (a quiet but
  // healthy server answers each with a pong, which servers that drop silent
  // connections count as traffic). When a whole interval after a ping
  // brings no frame at all, the connection counts as dead and receive()
  // fails. Zero turns pings and the dead-peer check off.
  std::chrono::milliseconds ping_interval{20'000};
  // A send that the peer does not take within this time fails the connection.
  std::chrono::milliseconds send_timeout{10'000};
  // The closing handshake (and TLS shutdown) of close().
  std::chrono::milliseconds close_timeout{3'000};
  // CA file for wss://; see resolve_ca_file() for the fallbacks.
  std::optional<std::string> ca_file{};
  // Larger incoming messages fail the connection. Market-data messages are
  // tens of KB; a larger default would let a broken or hostile peer make
  // the reader hold that much per message.
  std::size_t max_message_bytes = std::size_t{1} << 20;
};

// One connection at a time; connect() once per object. Not thread-safe: use
// it from coroutines on its executor only. At most one receive() and one
// send_text() may be in progress at once.
class WsClient {
 public:
  explicit WsClient(boost::asio::any_io_executor executor, WsOptions options = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Opens the connection; throws WsError (also for a malformed URL).
  boost::asio::awaitable<void> connect(std::string url);

  // The next text message; nullopt when the peer closed the connection
  // normally (close code 1000 or 1001). Binary frames are skipped. Throws
  // WsError for every other end of the connection.
  boost::asio::awaitable<std::optional<std::string>> receive();

  // Sends one text frame; throws WsError when it fails or stalls.
  boost::asio::awaitable<void> send_text(std::string text);

  // Closing handshake under close_timeout, then the socket is closed. Never
  // throws; safe to call when not connected.
  boost::asio::awaitable<void> close();

  // Closes the socket at once: a pending connect, receive or send fails with
  // WsError promptly. Final: a cancelled client cannot connect again.
  void cancel();

  bool is_open() const;

  // The close code the peer sent, when it sent one.
  std::optional<std::uint16_t> peer_close_code() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvex::net
