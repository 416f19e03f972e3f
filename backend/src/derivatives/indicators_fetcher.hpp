#pragma once
// Market indicators for the dashboards (monitoring only; strategies never
// read them): the RSI list of all coins, the fear-and-greed history and the
// global long/short account ratio history of BTC, ETH and SOL, polled every
// 300 s with its own client, 6 s apart between calls.
//
// Threads. The polling task, start and stop run on the event loop; each
// request runs on the worker pool. snapshot() may run on any thread: it
// copies under the guard the pass takes to store, and every part is
// replaced whole.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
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

struct IndicatorsOptions {
  // COINGLASS_BASE as configured (checked at start; see gateway.hpp).
  std::string base_url = config::kDefaultCoinglassBase;
  std::chrono::milliseconds timeout{15'000};
  FetcherTiming timing;
};

class IndicatorsCache : public std::enable_shared_from_this<IndicatorsCache> {
 public:
  static constexpr double POLL_INTERVAL_S = 300.0;
  static constexpr double REQ_GAP_S = 6.0;
  static constexpr std::array<std::string_view, 3> LS_SYMBOLS{"BTC", "ETH", "SOL"};
  static constexpr std::string_view LS_INTERVAL = "4h";
  static constexpr int LS_LIMIT = 30;
  // Points kept of the fear-and-greed lists.
  static constexpr std::size_t kFearGreedKeep = 60;

  // Created idle, with `api_key` or else COINGLASS_API_KEY (fixed for life).
  static std::shared_ptr<IndicatorsCache> init(std::string api_key, boost::asio::any_io_executor loop,
                                               boost::asio::any_io_executor blocking, IndicatorsOptions options = {});

  IndicatorsCache(std::string api_key, boost::asio::any_io_executor loop, boost::asio::any_io_executor blocking,
                  IndicatorsOptions options);
  IndicatorsCache(const IndicatorsCache&) = delete;
  IndicatorsCache& operator=(const IndicatorsCache&) = delete;

  const std::string& api_key() const { return api_key_; }
  bool running() const { return running_.load(); }

  // Loop thread. As the snapshot fetcher's, with "[cg_indicators] API key
  // 为空，跳过启动", "[cg_indicators] {why}，跳过启动" and "[cg_indicators]
  // 启动市场指标拉取"; a pass at once, then one every POLL_INTERVAL_S.
  void start();
  // Loop thread. Ends the task (an answer in flight is dropped), closes the
  // client, prints "[cg_indicators] 已停止". The data stays readable.
  void stop();

  // Loop thread. One GET of `path` (which carries its query): the answer's
  // `data` when it is an object (null when absent), else null. Null
  // without a client; on failure "[cg_indicators] GET {first 50 characters
  // of the path} 失败: {error}".
  boost::asio::awaitable<Json> get(std::string path);
  // Loop thread. RSI, fear and greed, then the long/short histories, with
  // REQ_GAP_S between calls and after the last; then stamps fetched_at
  // (also when every call failed) and prints "[cg_indicators] 已刷新 (RSI
  // {n} 币 / F&G {m} 点 / LS {k} 币)".
  boost::asio::awaitable<void> run_pass();

  // Any thread. {"rsi", "fear_greed", "long_short", "fetched_at"}.
  Json snapshot() const;
  // Any thread. Epoch seconds of the end of the last pass; 0 = never.
  double fetched_at() const;

 private:
  struct Client {
    std::string base;
    std::string api_key;
    std::chrono::milliseconds timeout;
  };
  static boost::asio::awaitable<void> poll_loop(std::shared_ptr<IndicatorsCache> self, std::uint64_t generation);
  double now() const { return clock_(); }

  const std::string api_key_;
  boost::asio::any_io_executor loop_;
  boost::asio::any_io_executor blocking_;
  IndicatorsOptions options_;
  std::function<double()> clock_;
  Pacer pacer_;
  std::optional<Client> client_;  // loop thread only
  std::atomic<bool> running_{false};

  mutable std::mutex mu_;
  Json rsi_ = Json::array();
  Json fear_greed_ = Json::object();
  Json long_short_ = Json::object();
  double fetched_at_ = 0.0;
};

}  // namespace orvex::derivatives
