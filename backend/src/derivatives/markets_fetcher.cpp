/*
 * Polls three list endpoints through the shared client and keeps each latest `data` array as an
 * immutable shared Json, which view() copies out under a mutex. start spawns poll_loop on the loop
 * with a generation from the pacer. The loop refreshes every list once at once, then wakes every
 * WAKE_S and refreshes each list whose interval has passed since its last try. Each refresh goes
 * fetch_list then store: fetch_list drops stale answers and answers without a `data` array, and
 * store swaps in the new list with its stamp. stop bumps the generation, which ends the task at
 * its next check.
 */
#include "derivatives/markets_fetcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <utility>

#include "core/log.hpp"

namespace orvex::derivatives {

namespace asio = boost::asio;

// Construction goes through make_shared, so the object is owned by a shared_ptr, which start's
// shared_from_this needs.
std::shared_ptr<MarketsCache> MarketsCache::init(std::shared_ptr<CgClient> client, asio::any_io_executor loop,
                                                 FetcherTiming timing) {
  return std::make_shared<MarketsCache>(std::move(client), std::move(loop), std::move(timing));
}

// An empty timing.clock falls back to wall_clock_s. timing.sleep goes to the pacer, which uses its
// own timer when that is empty.
MarketsCache::MarketsCache(std::shared_ptr<CgClient> client, asio::any_io_executor loop, FetcherTiming timing)
    : client_(std::move(client)),
      loop_(std::move(loop)),
      clock_(timing.clock ? timing.clock : std::function<double()>(wall_clock_s)),
      pacer_(loop_, std::move(timing.sleep)) {
  // One shared empty array serves all three lists, so a reader never gets a null pointer before
  // the first refresh.
  const auto empty = std::make_shared<const Json>(Json::array());
  view_.arbitrage = empty;
  view_.accum_funding = empty;
  view_.liquidation = empty;
}

void MarketsCache::start() {
  if (running_) return;
  // The key is read at each start. Returning before running_ is set lets a later start try again
  // once a key exists.
  if (client_->api_key().empty()) {
    log_line("[cg_markets] API key 为空，跳过启动");
    return;
  }
  running_ = true;
  // begin cancels any older timer and gives this task its generation. The task holds a shared_ptr
  // to self, so the cache lives as long as the task runs.
  const std::uint64_t generation = pacer_.begin();
  asio::co_spawn(loop_, poll_loop(shared_from_this(), generation), asio::detached);
  log_line("[cg_markets] 启动扩展市场数据拉取");
}

void MarketsCache::stop() {
  // end bumps the generation and cancels the timer, so a sleeping task wakes at once and leaves
  // its loop. The stored view is kept.
  running_ = false;
  pacer_.end();
  log_line("[cg_markets] 已停止");
}

asio::awaitable<Json> MarketsCache::fetch_list(std::string path, QueryParams params) {
  // The generation is taken before the request, so a stop or restart during the await makes the
  // answer stale and it is discarded.
  const std::uint64_t generation = pacer_.generation();
  const int retries = 3;
  Json answer = co_await client_->cg_get(std::move(path), std::move(params), retries);
  if (!pacer_.current(generation) || !answer.is_object()) co_return Json(nullptr);
  const auto data = answer.find("data");
  if (data == answer.end() || !data->is_array()) co_return Json(nullptr);
  co_return std::move(*data);
}

// n is read before fresh is moved, and the shared_ptr is built outside the lock, so the lock
// covers only two assignments. Readers already holding the old pointer keep the old list.
std::size_t MarketsCache::store(std::shared_ptr<const Json> View::*list, double View::*fetched_at, Json fresh) {
  const std::size_t n = fresh.size();
  auto shared = std::make_shared<const Json>(std::move(fresh));
  const double at = now();
  std::lock_guard lock(mu_);
  view_.*list = std::move(shared);
  view_.*fetched_at = at;
  return n;
}

asio::awaitable<void> MarketsCache::refresh_arbitrage() {
  std::string path = "/api/futures/funding-rate/arbitrage";
  QueryParams query{{"usd", "10000"}};
  Json list = co_await fetch_list(std::move(path), std::move(query));
  if (list.is_null()) co_return;
  logf("[cg_markets] 费率套利已刷新 ({} 对)", store(&View::arbitrage, &View::arbitrage_fetched_at, std::move(list)));
}

asio::awaitable<void> MarketsCache::refresh_accum() {
  std::string path = "/api/futures/funding-rate/accumulated-exchange-list";
  QueryParams query{{"range", "7d"}};
  Json list = co_await fetch_list(std::move(path), std::move(query));
  if (list.is_null()) co_return;
  logf("[cg_markets] 累计费率已刷新 ({} 条)", store(&View::accum_funding, &View::accum_fetched_at, std::move(list)));
}

asio::awaitable<void> MarketsCache::refresh_liquidation() {
  std::string path = "/api/futures/liquidation/coin-list";
  QueryParams query{{"exchange", "Binance"}};
  Json list = co_await fetch_list(std::move(path), std::move(query));
  if (list.is_null()) co_return;
  logf("[cg_markets] 爆仓排行已刷新 ({} 条)", store(&View::liquidation, &View::liquidation_fetched_at, std::move(list)));
}

// A throw in the first round leaves the stamps at 0, so every list counts as due at the first
// wake, WAKE_S later. A throw also skips the refreshes after it in that round.
asio::awaitable<void> MarketsCache::poll_loop(std::shared_ptr<MarketsCache> self, std::uint64_t generation) {
  std::string error;
  double last_arb = 0.0, last_liq = 0.0, last_accum = 0.0;
  try {
    co_await self->refresh_arbitrage();
    co_await self->refresh_liquidation();
    co_await self->refresh_accum();
    last_arb = last_liq = last_accum = self->now();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    logf("[cg_markets] loop 异常: {}", error);
    error.clear();
  }
  while (self->pacer_.current(generation)) {
    const bool still = co_await self->pacer_.sleep(WAKE_S, generation);
    if (!still) break;
    try {
      // now is read once per wake, but stamps are taken after each refresh. A stamp at 0.5 s and a
      // wake at 180.2 s give 179.7 < 180, so that refresh waits for the next wake.
      const double now = self->now();
      // A failed refresh still resets its time: the next try waits a full interval.
      if (now - last_arb >= ARBITRAGE_INTERVAL_S) {
        co_await self->refresh_arbitrage();
        last_arb = self->now();
      }
      if (now - last_liq >= LIQ_INTERVAL_S) {
        co_await self->refresh_liquidation();
        last_liq = self->now();
      }
      if (now - last_accum >= ACCUM_INTERVAL_S) {
        co_await self->refresh_accum();
        last_accum = self->now();
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) {
      logf("[cg_markets] loop 异常: {}", error);
      error.clear();
    }
  }
}

// Copies the three pointers and stamps under the lock, so one view is consistent across the lists.
// The lists themselves are never mutated.
MarketsCache::View MarketsCache::view() const {
  std::lock_guard lock(mu_);
  return view_;
}

}  // namespace orvex::derivatives
