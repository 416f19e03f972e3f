#pragma once
// The futures market snapshot: the latest cross-market record of about one
// hundred perpetual coins (open interest, funding, liquidations, long/short
// ratios, price changes), polled from the Coinglass data gateway every
// 300 s with its own client. Nothing is written to disk here; the snapshot
// route, the chat's live snapshot and the snapshot recorder read it.
//
// Threads. The polling task, start, stop and the fetch run on the event
// loop; the request itself runs on the worker pool. The readers (coins,
// get_coin, fetched_at) may run on any thread: the list is immutable and
// replaced whole, so a reader holds the old or the new one, never a mix.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "core/json.hpp"
#include "derivatives/pacer.hpp"

namespace orvex::derivatives {

struct CgCacheOptions {
  // COINGLASS_BASE as configured (checked at start; see gateway.hpp).
  std::string base_url = config::kDefaultCoinglassBase;
  // The whole request, connect included.
  std::chrono::milliseconds timeout{15'000};
  FetcherTiming timing;
};

class CgCache : public std::enable_shared_from_this<CgCache> {
 public:
  // Seconds between refreshes.
  static constexpr double POLL_INTERVAL_S = 300.0;

  // The cache of the process, created idle: with `api_key`, or the
  // environment variable COINGLASS_API_KEY when that is empty; the key is
  // fixed for the cache's life. `loop` runs the polling task, `blocking`
  // the requests.
  static std::shared_ptr<CgCache> init(std::string api_key, boost::asio::any_io_executor loop,
                                       boost::asio::any_io_executor blocking, CgCacheOptions options = {});

  CgCache(std::string api_key, boost::asio::any_io_executor loop, boost::asio::any_io_executor blocking,
          CgCacheOptions options);
  CgCache(const CgCache&) = delete;
  CgCache& operator=(const CgCache&) = delete;

  const std::string& api_key() const { return api_key_; }
  bool running() const { return running_.load(); }

  // Loop thread. Nothing when already running. With an empty key:
  // "[coinglass] API key 为空，跳过启动". With an unusable COINGLASS_BASE:
  // "[coinglass] {why}，跳过启动". Otherwise opens the client, spawns the
  // polling task (a refresh at once, then one every POLL_INTERVAL_S) and
  // prints "[coinglass] 启动合约市场数据拉取".
  void start();
  // Loop thread. Ends the task (an answer in flight is dropped), closes
  // the client, prints "[coinglass] 已停止". The data stays readable.
  void stop();

  // Loop thread. GET /api/futures/coins-markets: the answer's `data` list;
  // empty without a client, for any other shape, and on failure ("[coinglass]
  // fetch_coins 失败: {error}"). Changes no state.
  boost::asio::awaitable<Json> fetch_coins();
  // Loop thread. Fetches; a non-empty list replaces the snapshot, stamps
  // fetched_at and prints "[coinglass] 已刷新 ({n} 币种)". An empty one
  // changes nothing.
  boost::asio::awaitable<void> refresh();

  // Any thread. The latest non-empty snapshot (a JSON array of the records
  // as received, gateway order); an empty array before the first one.
  std::shared_ptr<const Json> coins() const;
  std::shared_ptr<const Json> get_coins() const { return coins(); }
  // Any thread. The first record whose `symbol` upper-cased equals `symbol`
  // upper-cased (no symbol counts as ""), or null.
  Json get_coin(std::string_view symbol) const;
  // Any thread. Epoch seconds of the last successful refresh; 0 = never.
  double fetched_at() const;

 private:
  struct Client {
    std::string base;
    std::string api_key;
    std::chrono::milliseconds timeout;
  };
  static boost::asio::awaitable<void> poll_loop(std::shared_ptr<CgCache> self, std::uint64_t generation);
  double now() const { return clock_(); }

  const std::string api_key_;
  boost::asio::any_io_executor loop_;
  boost::asio::any_io_executor blocking_;
  CgCacheOptions options_;
  std::function<double()> clock_;
  Pacer pacer_;
  std::optional<Client> client_;  // loop thread only
  std::atomic<bool> running_{false};

  mutable std::mutex mu_;
  std::shared_ptr<const Json> coins_ = std::make_shared<const Json>(Json::array());
  double fetched_at_ = 0.0;
};

}  // namespace orvex::derivatives
