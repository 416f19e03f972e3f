#pragma once
// The options overview and the Deribit max-pain table of BTC and ETH,
// refreshed every 300 s through the rate-limited client.
//
// Threads. The task, start and stop run on the event loop. view() may run
// on any thread: the per-coin map is immutable and replaced whole (a copy
// with the coin's new entry), so a reader never sees half a pass's change.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/json.hpp"
#include "derivatives/cg_client.hpp"
#include "derivatives/pacer.hpp"

namespace orvex::derivatives {

class OptionsCache : public std::enable_shared_from_this<OptionsCache> {
 public:
  static constexpr double POLL_INTERVAL_S = 300.0;
  static constexpr std::array<std::string_view, 2> SYMBOLS{"BTC", "ETH"};
  static constexpr std::string_view MAXPAIN_EXCHANGE = "Deribit";

  struct View {
    // "BTC" / "ETH" -> {"info": list, "max_pain": list} (each part as received, when it came).
    std::shared_ptr<const Json> data;
    double fetched_at = 0.0;  // epoch seconds; 0 = never
  };

  // Created idle; the key is the client's (the environment at each use).
  static std::shared_ptr<OptionsCache> init(std::shared_ptr<CgClient> client, boost::asio::any_io_executor loop,
                                            FetcherTiming timing = {});
  OptionsCache(std::shared_ptr<CgClient> client, boost::asio::any_io_executor loop, FetcherTiming timing);
  OptionsCache(const OptionsCache&) = delete;
  OptionsCache& operator=(const OptionsCache&) = delete;

  bool running() const { return running_.load(); }

  // Loop thread. As the markets fetcher's, with "[cg_options] API key
  // 为空，跳过启动" and "[cg_options] 启动期权数据拉取"; a pass at once,
  // then one every POLL_INTERVAL_S.
  void start();
  // Loop thread. Ends the task, prints "[cg_options] 已停止"; data kept.
  void stop();

  // Loop thread. For BTC then ETH: the overview, then the max-pain table;
  // a non-empty entry replaces the coin's. With data held afterwards,
  // stamps fetched_at and prints "[cg_options] 已刷新期权数据 ({n} 币种)".
  boost::asio::awaitable<void> run_pass();

  // Any thread.
  View view() const;

 private:
  static boost::asio::awaitable<void> poll_loop(std::shared_ptr<OptionsCache> self, std::uint64_t generation);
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
