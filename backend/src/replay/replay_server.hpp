#pragma once
// orvex-replay's server on 127.0.0.1: the exchange's WebSocket at /ws and
// its info endpoint at POST /info, answered from a Timeline; and the
// Coinglass data gateway's paths (GET, see replay/gateway_data.hpp), with
// synthetic records that follow the replayed prices, for any non-empty
// X-API-Key (401 without one).
//
// The replay clock starts at the first subscription of any connection, so a
// workbench started after the replay sees it from its first candle; one
// update follows another every 1 / (speed * kUpdatesPerCandle) seconds, and
// every connection sees the same updates. A subscription made while the
// clock runs is answered at once with the stream's current state.
// Everything runs on the loop thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/loop.hpp"
#include "http/message.hpp"
#include "replay/timeline.hpp"

namespace orvex::replay {

class ReplayServer {
 public:
  // `speed` in candles per second, above 0.
  ReplayServer(async::EventLoop& loop, async::WorkerPool& workers, Timeline timeline, double speed);
  ~ReplayServer();
  ReplayServer(const ReplayServer&) = delete;
  ReplayServer& operator=(const ReplayServer&) = delete;

  // Binds 127.0.0.1:`port` (0: a free port); returns the bound port.
  std::uint16_t listen(std::uint16_t port);
  void start();
  // Stops the clock, stops accepting and closes every connection. Loop thread.
  void stop();

  // The answer to one POST /info body, as the clock stands now. Loop thread.
  http::Response info(const std::string& body) const;
  // The gateway's answer to GET `path` with `query` and `api_key`, as the
  // clock stands now. Loop thread.
  http::Response gateway(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query,
                         const std::optional<std::string>& api_key) const;
  // The update on show; nullopt before the clock started. Loop thread.
  std::optional<std::uint64_t> current_update() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::replay
