/*
 * Polls the options overview and the max-pain table for each coin in SYMBOLS and keeps them in one
 * immutable per-coin Json map, which view() copies out under a mutex. start spawns poll_loop with
 * a generation from the pacer. The loop runs run_pass at once and then after each POLL_INTERVAL_S
 * sleep. Each coin's update copies the map, sets that coin's entry and swaps the pointer, so
 * readers only ever see whole maps. stop bumps the generation, which ends the pass and the loop at
 * their next check.
 */
#include "derivatives/options_fetcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <string>
#include <utility>

#include "core/log.hpp"

namespace orvex::derivatives {

namespace asio = boost::asio;

namespace {

// The answer's `data` when it is a list.
const Json* data_list(const Json& answer) {
  // Returns a pointer into answer, so it is valid only while answer lives. A non-object answer, or
  // a missing or non-array `data`, gives nullptr.
  if (!answer.is_object()) return nullptr;
  const auto it = answer.find("data");
  return it != answer.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

std::shared_ptr<OptionsCache> OptionsCache::init(std::shared_ptr<CgClient> client, asio::any_io_executor loop,
                                                 FetcherTiming timing) {
  return std::make_shared<OptionsCache>(std::move(client), std::move(loop), std::move(timing));
}

OptionsCache::OptionsCache(std::shared_ptr<CgClient> client, asio::any_io_executor loop, FetcherTiming timing)
    : client_(std::move(client)),
      loop_(std::move(loop)),
      clock_(timing.clock ? timing.clock : std::function<double()>(wall_clock_s)),
      pacer_(loop_, std::move(timing.sleep)) {
  // Starts as an empty object, so view().data is never null.
  view_.data = std::make_shared<const Json>(Json::object());
}

void OptionsCache::start() {
  if (running_) return;
  if (client_->api_key().empty()) {
    log_line("[cg_options] API key 为空，跳过启动");
    return;
  }
  running_ = true;
  const std::uint64_t generation = pacer_.begin();
  asio::co_spawn(loop_, poll_loop(shared_from_this(), generation), asio::detached);
  log_line("[cg_options] 启动期权数据拉取");
}

void OptionsCache::stop() {
  running_ = false;
  pacer_.end();
  log_line("[cg_options] 已停止");
}

asio::awaitable<void> OptionsCache::run_pass() {
  // One generation covers the whole pass. It is checked after both requests of each coin, so a
  // stop mid-pass ends the pass before that coin is written.
  const std::uint64_t generation = pacer_.generation();
  for (const std::string_view coin : SYMBOLS) {
    const std::string symbol(coin);
    QueryParams info_query{{"symbol", symbol}};
    QueryParams pain_query{{"symbol", symbol}, {"exchange", std::string(MAXPAIN_EXCHANGE)}};
    std::string info_path = "/api/option/info";
    std::string pain_path = "/api/option/max-pain";
    Json info = co_await client_->cg_get(std::move(info_path), std::move(info_query));
    // Both requests are made even when the first gives no list. Either part alone is enough for an
    // entry.
    Json max_pain = co_await client_->cg_get(std::move(pain_path), std::move(pain_query));
    if (!pacer_.current(generation)) co_return;
    Json entry = Json::object();
    if (const Json* list = data_list(info)) entry["info"] = *list;
    if (const Json* list = data_list(max_pain)) entry["max_pain"] = *list;
    // With neither part a list, the coin keeps its previous entry.
    if (entry.empty()) continue;
    // The lock is taken only after the co_awaits and is released at the end of the iteration, so
    // it is never held across a suspension.
    std::lock_guard lock(mu_);
    Json next = *view_.data;
    next[symbol] = std::move(entry);
    view_.data = std::make_shared<const Json>(std::move(next));
  }
  const double at = now();
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    // n counts the coins in the map, including entries kept from earlier passes. If BTC was stored
    // before and both coins fail this pass, n is 1 and fetched_at still moves.
    n = view_.data->size();
    if (n > 0) view_.fetched_at = at;
  }
  if (n > 0) logf("[cg_options] 已刷新期权数据 ({} 币种)", n);
}

asio::awaitable<void> OptionsCache::poll_loop(std::shared_ptr<OptionsCache> self, std::uint64_t generation) {
  bool first = true;
  while (self->pacer_.current(generation)) {
    if (!first) {
      const bool still = co_await self->pacer_.sleep(POLL_INTERVAL_S, generation);
      if (!still) break;
    }
    first = false;
    std::string error;
    try {
      co_await self->run_pass();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) logf("[cg_options] loop 异常: {}", error);
  }
}

OptionsCache::View OptionsCache::view() const {
  std::lock_guard lock(mu_);
  return view_;
}

}  // namespace orvex::derivatives
