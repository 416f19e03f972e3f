#pragma once
// Funding-rate arbitrage candidates, the accumulated funding-rate ranking
// and the liquidation ranking by coin, refreshed through the rate-limited
// client (arbitrage and liquidation every 180 s, accumulated funding every
// 300 s; the task wakes every 30 s to see what is due).
//
// Threads. The task, start and stop run on the event loop. view() may run
// on any thread: the lists are immutable and replaced whole.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/json.hpp"
#include "derivatives/cg_client.hpp"
#include "derivatives/pacer.hpp"

namespace orvex::derivatives {

class MarketsCache : public std::enable_shared_from_this<MarketsCache> {
 public:
  static constexpr double ARBITRAGE_INTERVAL_S = 180.0;
  static constexpr double ACCUM_INTERVAL_S = 300.0;
  static constexpr double LIQ_INTERVAL_S = 180.0;
  static constexpr double WAKE_S = 30.0;

  // What the readers see: each list as received, with its epoch-second
  // stamp (0 = never).
  struct View {
    std::shared_ptr<const Json> arbitrage;
    double arbitrage_fetched_at = 0.0;
    std::shared_ptr<const Json> accum_funding;
    double accum_fetched_at = 0.0;
    std::shared_ptr<const Json> liquidation;
    double liquidation_fetched_at = 0.0;
  };

  // Created idle; the key is the client's (the environment at each use).
  static std::shared_ptr<MarketsCache> init(std::shared_ptr<CgClient> client, boost::asio::any_io_executor loop,
                                            FetcherTiming timing = {});
  MarketsCache(std::shared_ptr<CgClient> client, boost::asio::any_io_executor loop, FetcherTiming timing);
  MarketsCache(const MarketsCache&) = delete;
  MarketsCache& operator=(const MarketsCache&) = delete;

  bool running() const { return running_.load(); }

  // Loop thread. Nothing when running. With the client's key empty now:
  // "[cg_markets] API key 为空，跳过启动". Otherwise spawns the task and
  // prints "[cg_markets] 启动扩展市场数据拉取".
  void start();
  // Loop thread. Ends the task (answers in flight are dropped), prints
  // "[cg_markets] 已停止". The data stays readable.
  void stop();

  // Loop thread. One refresh each: a `data` list replaces the list, stamps
  // it and prints its line; anything else changes nothing.
  boost::asio::awaitable<void> refresh_arbitrage();
  boost::asio::awaitable<void> refresh_accum();
  boost::asio::awaitable<void> refresh_liquidation();

  // Any thread.
  View view() const;

 private:
  static boost::asio::awaitable<void> poll_loop(std::shared_ptr<MarketsCache> self, std::uint64_t generation);
  // The `data` list of an answer of the current generation, or null.
  boost::asio::awaitable<Json> fetch_list(std::string path, QueryParams params);
  // Replaces one list whole with its fetch time; answers its size.
  std::size_t store(std::shared_ptr<const Json> View::*list, double View::*fetched_at, Json fresh);
  double now() const { return clock_(); }

  std::shared_ptr<CgClient> client_;
  boost::asio::any_io_executor loop_;
  std::function<double()> clock_;
  Pacer pacer_;
  std::atomic<bool> running_{false};

  mutable std::mutex mu_;
  View view_;
};

}  // namespace orvex::derivatives
