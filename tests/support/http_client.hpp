#pragma once
// Blocking HTTP and WebSocket clients for tests, talking to a real socket.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "http/message.hpp"

namespace orvex::testing {

struct HttpResult {
  int status = 0;
  http::Headers headers;
  std::string body;
  Json json() const { return Json::parse(body); }
  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

// One request on a fresh connection. `target` is sent as is (no encoding).
HttpResult http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body = "", const std::map<std::string, std::string>& headers = {});

// The same from a chosen local address: another 127.x.y.z stands for another client.
HttpResult http_request_from(const std::string& local_address, std::uint16_t port, const std::string& method,
                             const std::string& target, const std::string& body = "",
                             const std::map<std::string, std::string>& headers = {});

// Tries a WebSocket handshake with extra request headers (they may replace
// Host); the answer's status (101 when accepted) and body. The connection is
// closed again.
HttpResult ws_handshake(std::uint16_t port, const std::string& target,
                        const std::map<std::string, std::string>& headers = {});

// Sends `count` GETs over one keep-alive connection; returns how many got 200.
int http_keepalive_gets(std::uint16_t port, const std::string& target, int count);

class WsClient {
 public:
  // `target` may carry a query; `headers` are added to the handshake request.
  WsClient(std::uint16_t port, const std::string& target, const std::map<std::string, std::string>& headers = {});
  ~WsClient();
  // The next text message, or nullopt after `timeout` or when the socket closed.
  std::optional<std::string> read_text(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  // A proper WebSocket close.
  void close();
  // Vanishes without a WebSocket close (TCP reset), as a crashed client would.
  void drop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::testing
