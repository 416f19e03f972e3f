/*
 * Polls three kinds of market indicators from the gateway and keeps the latest of each for readers
 * on any thread. start checks the key and base, opens a Client and spawns poll_loop with a pacer
 * generation. poll_loop runs run_pass at once and then after every POLL_INTERVAL_S sleep. run_pass
 * calls get for each endpoint, with a REQ_GAP_S pacer sleep after every call, and stores each
 * usable result under mu_. After each awaited call, the stored generation is compared with the
 * pacer's, so a stopped or restarted cache drops late answers.
 */
#include "derivatives/indicators_fetcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <utility>

#include "async/loop.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "derivatives/gateway.hpp"

namespace orvex::derivatives {

namespace asio = boost::asio;

namespace {

// The named list of an object; absent or not a list counts as empty.
Json list_of(const Json& obj, const char* key) {
  // Returns a copy, so callers may trim it without touching the parsed answer.
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return Json::array();
  return *it;
}

Json last_n(const Json& list, std::size_t n) {
  // Keeps the tail: for 100 points and n = 60, indices 40 to 99 are copied in order.
  if (list.size() <= n) return list;
  Json out = Json::array();
  for (std::size_t i = list.size() - n; i < list.size(); ++i) out.push_back(list[i]);
  return out;
}

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  // Each step passes one lead byte, then its continuation bytes (10xxxxxx); "é" (0xC3 0xA9) counts
  // as one character, so the cut never splits a code point.
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

std::shared_ptr<IndicatorsCache> IndicatorsCache::init(std::string api_key, asio::any_io_executor loop,
                                                       asio::any_io_executor blocking, IndicatorsOptions options) {
  // An explicit key wins; the environment is read only when the argument is empty.
  if (api_key.empty()) api_key = env::get_or("COINGLASS_API_KEY", "");
  return std::make_shared<IndicatorsCache>(std::move(api_key), std::move(loop), std::move(blocking),
                                           std::move(options));
}

IndicatorsCache::IndicatorsCache(std::string api_key, asio::any_io_executor loop, asio::any_io_executor blocking,
                                 IndicatorsOptions options)
    : api_key_(std::move(api_key)),
      loop_(std::move(loop)),
      blocking_(std::move(blocking)),
      options_(std::move(options)),
      clock_(options_.timing.clock ? options_.timing.clock : std::function<double()>(wall_clock_s)),
      pacer_(loop_, options_.timing.sleep) {}

void IndicatorsCache::start() {
  // A second start while running does nothing, so no second polling task is spawned.
  if (running_) return;
  const std::optional<GatewayBase> base = base_to_start("[cg_indicators]", api_key_, options_.base_url);
  if (!base) return;
  running_ = true;
  // The generation from begin is handed to the task. Once stop or a later start moves the pacer
  // on, this task's current checks and sleeps fail and it ends.
  const std::uint64_t generation = pacer_.begin();
  client_ = Client{base->url, api_key_, options_.timeout};
  // shared_from_this keeps the cache alive for the task, so the cache must be owned by a
  // shared_ptr (as init does).
  asio::co_spawn(loop_, poll_loop(shared_from_this(), generation), asio::detached);
  log_line("[cg_indicators] 启动市场指标拉取");
}

void IndicatorsCache::stop() {
  running_ = false;
  pacer_.end();
  // Without a client, any get still pending or started later returns null.
  client_.reset();
  log_line("[cg_indicators] 已停止");
}

asio::awaitable<Json> IndicatorsCache::get(std::string path) {
  if (!client_) co_return Json(nullptr);
  // The client is copied into the job, so the worker never reads client_, which stop may reset
  // while the request runs.
  auto job = [client = *client_, path]() {
    return gateway_get(client.base, client.api_key, client.timeout, path, {});
  };
  GatewayAnswer answer;
  try {
    // A failure to hand the job to the worker pool is reported like a request error.
    answer = co_await async::run_blocking(blocking_, std::move(job));
  } catch (const std::exception& e) {
    answer.error = e.what();
  }
  if (!answer.error.empty()) {
    logf("[cg_indicators] GET {} 失败: {}", first_chars(path, 50), answer.error);
    co_return Json(nullptr);
  }
  // Only an object answer is read; its data member is returned as whatever JSON value it is.
  if (!answer.body.is_object()) co_return Json(nullptr);
  const auto data = answer.body.find("data");
  if (data == answer.body.end()) co_return Json(nullptr);
  co_return std::move(*data);
}

asio::awaitable<void> IndicatorsCache::run_pass() {
  const std::uint64_t generation = pacer_.generation();
  // 1. RSI.
  Json rsi = co_await get("/api/futures/rsi/list");
  if (!pacer_.current(generation)) co_return;
  // A failed or empty answer keeps the previous RSI list rather than clearing it.
  if (rsi.is_array() && !rsi.empty()) {
    std::lock_guard lock(mu_);
    rsi_ = std::move(rsi);
  }
  // Five requests each followed by a 6 s gap make a pass about 30 s plus request time, before
  // poll_loop's 300 s wait.
  bool still = co_await pacer_.sleep(REQ_GAP_S, generation);
  if (!still) co_return;

  // 2. Fear and greed: the last 60 points of each list.
  Json fg = co_await get("/api/index/fear-greed-history?limit=60");
  if (!pacer_.current(generation)) co_return;
  if (fg.is_object()) {
    const Json values = list_of(fg, "data_list");
    if (!values.empty()) {
      Json kept = Json::object();
      kept["values"] = last_n(values, kFearGreedKeep);
      kept["prices"] = last_n(list_of(fg, "price_list"), kFearGreedKeep);
      kept["times"] = last_n(list_of(fg, "time_list"), kFearGreedKeep);
      // Taken from the untrimmed list, but it is the same last point the trimmed values end with.
      kept["current"] = values.back();
      std::lock_guard lock(mu_);
      // The whole fear-and-greed part is replaced at once, so snapshot never sees lists from two
      // passes.
      fear_greed_ = std::move(kept);
    }
  }
  still = co_await pacer_.sleep(REQ_GAP_S, generation);
  if (!still) co_return;

  // 3. Long/short account ratios; this pass's results replace the map.
  Json long_short = Json::object();
  for (const std::string_view sym : LS_SYMBOLS) {
    const std::string path = "/api/futures/global-long-short-account-ratio/history?exchange=Binance&symbol=" +
                             std::string(sym) + "USDT&interval=" + std::string(LS_INTERVAL) +
                             "&limit=" + std::to_string(LS_LIMIT);
    Json points = co_await get(path);
    if (!pacer_.current(generation)) co_return;
    // A coin whose request fails is left out of this pass's map: if SOL fails while BTC and ETH
    // succeed, the stored map ends with two keys.
    if (points.is_array() && !points.empty()) long_short[std::string(sym)] = std::move(points);
    still = co_await pacer_.sleep(REQ_GAP_S, generation);
    if (!still) co_return;
  }

  const double at = now();
  std::size_t n = 0, m = 0, k = 0;
  {
    std::lock_guard lock(mu_);
    // Only when every coin failed is the previous map kept.
    if (!long_short.empty()) long_short_ = std::move(long_short);
    // Stamped on every completed pass, even when nothing was stored.
    fetched_at_ = at;
    // The counts are read under the lock and logged after it is released.
    n = rsi_.size();
    const auto values = fear_greed_.find("values");
    m = values == fear_greed_.end() ? 0 : values->size();
    k = long_short_.size();
  }
  logf("[cg_indicators] 已刷新 (RSI {} 币 / F&G {} 点 / LS {} 币)", n, m, k);
}

asio::awaitable<void> IndicatorsCache::poll_loop(std::shared_ptr<IndicatorsCache> self, std::uint64_t generation) {
  bool first = true;
  // The first pass runs with no wait; each later one waits POLL_INTERVAL_S first.
  while (self->pacer_.current(generation)) {
    if (!first) {
      const bool still = co_await self->pacer_.sleep(POLL_INTERVAL_S, generation);
      if (!still) break;
    }
    first = false;
    std::string error;
    try {
      // An exception from a pass is logged and the loop goes on to the next interval.
      co_await self->run_pass();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) logf("[cg_indicators] loop 异常: {}", error);
  }
}

Json IndicatorsCache::snapshot() const {
  // Copies all four parts under the same lock the pass stores under, so they come from one
  // consistent moment.
  std::lock_guard lock(mu_);
  Json out = Json::object();
  out["rsi"] = rsi_;
  out["fear_greed"] = fear_greed_;
  out["long_short"] = long_short_;
  out["fetched_at"] = fetched_at_;
  return out;
}

double IndicatorsCache::fetched_at() const {
  std::lock_guard lock(mu_);
  return fetched_at_;
}

}  // namespace orvex::derivatives
