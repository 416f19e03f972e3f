#pragma once
// The long/short-ratio cache: the current signal of BTC, ETH and SOL and a
// market-wide ranking, polled from the Coinglass data gateway (signals every
// 120 s, the ranking about every 360 s). The strategy engine hands a
// symbol's fresh signal to pipeline strategies; the research view shows all
// signals and the ranking.
//
// Threads. The polling task, start, stop and the fetches run on the event
// loop; each request itself runs on the worker pool (the HTTP client
// blocks). The readers (get_signal, get_all_signals, get_ranking,
// ranking_fetched_at) may run on any thread: they copy what they return
// under the one guard that the refreshes take to store, and the ranking is
// replaced whole, never edited.
//
// Times are epoch seconds from the injectable clock, so freshness and the
// ranking's pace can be tested without waiting.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include <vector>

#include "config/settings.hpp"
#include "core/json.hpp"

namespace orvex::derivatives {

// Seconds between signal refreshes; a signal is fresh for twice this.
inline constexpr double SYNC_INTERVAL_S = 120.0;
// Minimum seconds between ranking refreshes.
inline constexpr double RANKING_INTERVAL_S = 300.0;
// The coins whose signals are fetched, in this order.
inline constexpr std::array<std::string_view, 3> kLsrSymbols{"BTC", "ETH", "SOL"};
// Entries kept of the ranking.
inline constexpr std::size_t kRankingKeep = 100;

// One coin's cached signal.
struct LsrSignal {
  std::string symbol;          // short coin name, "USDT" removed
  Json data = Json::object();  // the gateway's signal item, kept whole
  double fetched_at = 0.0;     // epoch seconds; 0 = never

  double age_s(double now) const { return now - fetched_at; }
  // Received, and younger than 2 x SYNC_INTERVAL_S (strictly).
  bool fresh(double now) const { return fetched_at > 0 && age_s(now) < 2 * SYNC_INTERVAL_S; }
};

struct LsrOptions {
  // COINGLASS_BASE as configured (checked at start; see gateway.hpp).
  std::string base_url = config::kDefaultCoinglassBase;
  // Epoch seconds; the wall clock when empty.
  std::function<double()> clock;
  // The whole request, connect included.
  std::chrono::milliseconds timeout{15'000};
};

class LsrCache : public std::enable_shared_from_this<LsrCache> {
 public:
  // The cache of the process, created idle: with `api_key`, or the
  // environment variable COINGLASS_API_KEY when that is empty. The key is
  // fixed for the cache's life. `loop` runs the polling task; `blocking`
  // runs the requests.
  static std::shared_ptr<LsrCache> init(std::string api_key, boost::asio::any_io_executor loop,
                                        boost::asio::any_io_executor blocking, LsrOptions options = {});

  LsrCache(std::string api_key, boost::asio::any_io_executor loop, boost::asio::any_io_executor blocking,
           LsrOptions options);
  LsrCache(const LsrCache&) = delete;
  LsrCache& operator=(const LsrCache&) = delete;

  const std::string& api_key() const { return api_key_; }
  bool running() const { return running_.load(); }

  // Loop thread. Nothing when already running. With an empty key: "[lsr]
  // API key 为空，跳过启动". With an unusable COINGLASS_BASE: "[lsr] {why}，
  // 跳过启动". Otherwise opens the client, spawns the polling task and
  // prints "[lsr] 启动 LSR 数据拉取" (after the process's one cleartext
  // warning when the base is plain http to another machine).
  void start();
  // Loop thread. Ends the task (a request in flight finishes on its worker
  // and its answer is dropped), closes the client, prints "[lsr] 已停止".
  // The cached data stays readable; a later start begins afresh.
  void stop();

  // Loop thread. Short symbol -> signal item for every item of a successful
  // answer whose `found` is true, keyed by the item's `symbol`. Empty
  // without a client, on `success` not true (silently) and on failure
  // ("[lsr] fetch_signals(['BTC', ...]) 失败: {error}"). Changes no state.
  boost::asio::awaitable<Json> fetch_signals(std::vector<std::string> symbols);
  // Loop thread. The first `limit` entries of a successful answer, gateway
  // order. Empty without a client, on `success` not true and on failure
  // ("[lsr] fetch_ranking 失败: {error}"). Changes no state.
  boost::asio::awaitable<std::vector<Json>> fetch_ranking(std::string sort = "delta_2m_abs", std::size_t limit = 20);

  // Loop thread: the refreshes and one pass of the polling loop. A pass
  // refreshes the signals, then the ranking when it has not been refreshed
  // by this task yet or RANKING_INTERVAL_S have passed since the last time.
  boost::asio::awaitable<void> refresh_signals();
  boost::asio::awaitable<void> refresh_ranking();
  boost::asio::awaitable<void> run_pass();

  // Any thread. The coin's signal data when fresh, else null. The argument
  // is upper-cased and every "USDT" removed first; "-PERP" is not removed.
  Json get_signal(std::string_view symbol) const;
  // Any thread. Symbol -> data of every fresh signal, in insertion order.
  Json get_all_signals() const;
  // Any thread. The latest non-empty ranking (possibly stale), a JSON array.
  Json get_ranking() const;
  // Any thread. Epoch seconds of the last successful ranking refresh; 0 = never.
  double ranking_fetched_at() const;

 private:
  struct Client {
    std::string base;
    std::string api_key;
    std::chrono::milliseconds timeout;
  };
  struct Answer {
    Json body;          // the parsed body when error is empty
    std::string error;  // transport, HTTP status or JSON failure
  };

  static Answer get_json(Client client, std::string path, std::vector<std::pair<std::string, std::string>> query);
  // get_json on the worker pool; a failure of the hand-over is an error too.
  boost::asio::awaitable<Answer> request(std::string path, std::vector<std::pair<std::string, std::string>> query);
  static boost::asio::awaitable<void> poll_loop(std::shared_ptr<LsrCache> self, std::uint64_t generation,
                                                std::shared_ptr<boost::asio::steady_timer> timer);
  double now() const { return clock_(); }

  const std::string api_key_;
  boost::asio::any_io_executor loop_;
  boost::asio::any_io_executor blocking_;
  LsrOptions options_;
  std::function<double()> clock_;

  // Loop thread only.
  std::optional<Client> client_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
  std::uint64_t generation_ = 0;  // changes at every start and stop
  std::optional<double> last_ranking_pass_;
  std::atomic<bool> running_{false};

  // Guards what the readers copy.
  mutable std::mutex mu_;
  std::vector<LsrSignal> signals_;  // insertion order; entries replaced, never removed
  std::shared_ptr<const Json> ranking_ = std::make_shared<const Json>(Json::array());
  double ranking_fetched_at_ = 0.0;
};

}  // namespace orvex::derivatives
