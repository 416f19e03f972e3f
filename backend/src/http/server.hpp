#pragma once
// The HTTP/1.1 + WebSocket server: accepts on the event loop, passes each
// request through the layer chain to the router, runs plain handlers on the
// worker pool and cooperative ones on the loop.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/loop.hpp"
#include "http/layers.hpp"
#include "http/router.hpp"
#include "http/websocket.hpp"

namespace orvex::http {

// Runs on the loop for each accepted WebSocket connection, after the
// handshake; the connection ends when the coroutine returns.
using WsHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<WsConnection>)>;

// Looks at a WebSocket upgrade request before the handshake (loop thread);
// an answer refuses the upgrade with it and closes the connection.
using UpgradeGuard = std::function<std::optional<Response>(const Request&)>;

struct ServerOptions {
  std::size_t body_limit = 8 * 1024 * 1024;  // larger bodies are refused with 413 before buffering
  std::chrono::seconds idle_timeout{60};     // keep-alive connection idle time
  std::chrono::seconds ws_send_timeout{10};  // a stalled client is dropped after this
};

class Server {
 public:
  Server(async::EventLoop& loop, async::WorkerPool& workers, Router router,
         std::vector<std::shared_ptr<Layer>> layers, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void add_websocket(const std::string& path, WsHandler handler);
  // Checks every upgrade to a WebSocket path; call before start().
  void set_upgrade_guard(UpgradeGuard guard);

  // Binds and listens on `host` (a numeric address or a host name to
  // resolve); returns the bound port (useful with port 0). Throws a
  // std::runtime_error (Boost's system_error) when the name cannot be
  // resolved or no address of it can be bound.
  std::uint16_t listen(const std::string& host, std::uint16_t port);
  // Starts accepting (on the loop).
  void start();
  // Stops accepting and closes every open connection. Loop thread only.
  void stop();

  // Open HTTP and WebSocket connections. Loop thread.
  std::size_t connection_count() const;

  // Answers one request through the layers and the router, without a socket.
  boost::asio::awaitable<Response> handle(Request req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::http
