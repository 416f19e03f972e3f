/*
 * Caches long/short-ratio signals for a fixed coin list and a ranking from the gateway, and serves
 * them to readers on any thread. start bumps generation_, opens a Client and spawns poll_loop with
 * a shared steady_timer. Every SYNC_INTERVAL_S, poll_loop calls run_pass: the signals refresh
 * every time, the ranking only once RANKING_INTERVAL_S have passed. Fetches copy the client into a
 * worker job through request and get_json, and return empty results on failure. The refreshes
 * compare generation_ after each await and store under mu_; the readers copy under the same lock.
 */
#include "derivatives/lsr_fetcher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "async/loop.hpp"
#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "derivatives/gateway.hpp"

namespace orvex::derivatives {

namespace asio = boost::asio;

namespace {

// now_ms gives milliseconds; dividing by 1000 gives the epoch seconds the freshness checks use.
double wall_clock_s() { return static_cast<double>(now_ms()) / 1000.0; }

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Every "USDT" removed, left to right ("BTCUSDT" -> "BTC").
std::string without_usdt(std::string_view s) {
  // Example: "BTCUSDTUSDT" gives "BTC", and "ETHUSDC" stays unchanged.
  static constexpr std::string_view kQuote = "USDT";
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = s.find(kQuote, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    pos = hit + kQuote.size();
  }
  out.append(s.substr(pos));
  return out;
}

// ['BTC', 'ETH', 'SOL']
std::string list_text(const std::vector<std::string>& items) {
  // Used only in log text, e.g. ['BTC', 'ETH'].
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + items[i] + "'";
  }
  return out + "]";
}

// Example: {"BTC","ETH","SOL"} gives "BTC,ETH,SOL", the form of the symbols query value.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += items[i];
  }
  return out;
}

bool success_of(const Json& body) {
  const auto it = body.find("success");
  // Only a JSON boolean true counts; a missing key, a "true" string or 1 means no success.
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

// The `data` list of a successful answer; absent or null counts as empty.
// Throws when it is something else.
const Json& data_list(const Json& body) {
  // A static, so the returned reference outlives the call.
  static const Json kEmpty = Json::array();
  const auto it = body.find("data");
  if (it == body.end() || it->is_null()) return kEmpty;
  // Callers call this inside their try, so this throw becomes a logged fetch failure.
  if (!it->is_array()) throw std::runtime_error("data 不是列表");
  return *it;
}

}  // namespace

std::shared_ptr<LsrCache> LsrCache::init(std::string api_key, asio::any_io_executor loop,
                                         asio::any_io_executor blocking, LsrOptions options) {
  if (api_key.empty()) api_key = env::get_or("COINGLASS_API_KEY", "");
  return std::make_shared<LsrCache>(std::move(api_key), std::move(loop), std::move(blocking), std::move(options));
}

LsrCache::LsrCache(std::string api_key, asio::any_io_executor loop, asio::any_io_executor blocking,
                   LsrOptions options)
    : api_key_(std::move(api_key)),
      loop_(std::move(loop)),
      blocking_(std::move(blocking)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : std::function<double()>(wall_clock_s)) {}

void LsrCache::start() {
  if (running_) return;
  const std::optional<GatewayBase> base = base_to_start("[lsr]", api_key_, options_.base_url);
  if (!base) return;
  running_ = true;
  // Moving the generation on tells any earlier task to stop at its next check.
  ++generation_;
  // Cleared so the first pass of the new task refreshes the ranking at once.
  last_ranking_pass_.reset();
  client_ = Client{base->url, api_key_, options_.timeout};
  // A fresh timer per task: stop cancels it, so a task waiting on it wakes at once instead of
  // after up to 120 s.
  timer_ = std::make_shared<asio::steady_timer>(loop_);
  asio::co_spawn(loop_, poll_loop(shared_from_this(), generation_, timer_), asio::detached);
  log_line("[lsr] 启动 LSR 数据拉取");
}

void LsrCache::stop() {
  running_ = false;
  ++generation_;
  if (timer_) timer_->cancel();
  timer_.reset();
  client_.reset();
  log_line("[lsr] 已停止");
}

LsrCache::Answer LsrCache::get_json(Client client, std::string path,
                                    std::vector<std::pair<std::string, std::string>> query) {
  GatewayAnswer got = gateway_get(client.base, client.api_key, client.timeout, path, query);
  Answer out{std::move(got.body), std::move(got.error)};
  // Valid JSON that is not an object (say, a list) is an error here, so callers can look up
  // members safely.
  if (out.error.empty() && !out.body.is_object()) {
    out.body = nullptr;
    out.error = "响应不是 JSON 对象";
  }
  return out;
}

asio::awaitable<LsrCache::Answer> LsrCache::request(std::string path,
                                                    std::vector<std::pair<std::string, std::string>> query) {
  // Callers check client_ before calling. The client is copied so that stop resetting client_
  // cannot affect a request already on a worker.
  auto job = [client = *client_, path = std::move(path), query = std::move(query)]() {
    return get_json(client, path, query);
  };
  Answer answer;
  try {
    answer = co_await async::run_blocking(blocking_, std::move(job));
  } catch (const std::exception& e) {
    answer.error = e.what();
  }
  co_return answer;
}

asio::awaitable<Json> LsrCache::fetch_signals(std::vector<std::string> symbols) {
  Json out = Json::object();
  if (!client_) co_return out;
  std::vector<std::pair<std::string, std::string>> query{{"symbols", joined(symbols)}};
  Answer answer = co_await request("/api/lsr/signals", std::move(query));
  // success not true gives an empty result without any log line, unlike a transport or data
  // failure.
  if (answer.error.empty() && !success_of(answer.body)) co_return out;
  try {
    if (answer.error.empty()) {
      for (const Json& item : data_list(answer.body)) {
        if (!item.is_object()) continue;
        const auto found = item.find("found");
        const auto symbol = item.find("symbol");
        // Items must have found exactly true and a string symbol; others are skipped silently.
        if (found == item.end() || !found->is_boolean() || !found->get<bool>()) continue;
        if (symbol == item.end() || !symbol->is_string()) continue;
        // A later item with the same symbol overwrites an earlier one.
        out[symbol->get<std::string>()] = item;
      }
    }
  } catch (const std::exception& e) {
    answer.error = e.what();
  }
  if (!answer.error.empty()) {
    logf("[lsr] fetch_signals({}) 失败: {}", list_text(symbols), answer.error);
    // Partly filled results are discarded, so a failure never returns half a map.
    co_return Json::object();
  }
  co_return out;
}

asio::awaitable<std::vector<Json>> LsrCache::fetch_ranking(std::string sort, std::size_t limit) {
  std::vector<Json> out;
  if (!client_) co_return out;
  std::vector<std::pair<std::string, std::string>> query{{"sort", std::move(sort)}, {"order", "desc"}};
  Answer answer = co_await request("/api/lsr/ranking", std::move(query));
  if (answer.error.empty() && !success_of(answer.body)) co_return out;
  try {
    if (answer.error.empty()) {
      for (const Json& entry : data_list(answer.body)) {
        // Stops at limit without reading further: with kRankingKeep = 100 and 250 entries, the
        // first 100 are kept in gateway order.
        if (out.size() >= limit) break;
        out.push_back(entry);
      }
    }
  } catch (const std::exception& e) {
    answer.error = e.what();
  }
  if (!answer.error.empty()) {
    logf("[lsr] fetch_ranking 失败: {}", answer.error);
    out.clear();
  }
  co_return out;
}

asio::awaitable<void> LsrCache::refresh_signals() {
  const std::uint64_t generation = generation_;
  std::vector<std::string> symbols(kLsrSymbols.begin(), kLsrSymbols.end());
  Json items = co_await fetch_signals(std::move(symbols));
  // Stopped (or restarted) while the request ran: not this task's answer.
  if (generation != generation_ || items.empty()) co_return;
  const double at = now();
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, item] : items.items()) {
      // All items of one refresh share the same timestamp. A key such as "BTCUSDT" is stored as
      // "BTC".
      LsrSignal fresh{without_usdt(key), item, at};
      bool replaced = false;
      for (LsrSignal& s : signals_) {
        if (s.symbol == fresh.symbol) {
          // An existing entry is replaced whole, so signals_ keeps its insertion order and never
          // grows past the distinct coin names seen.
          s = fresh;
          replaced = true;
          break;
        }
      }
      if (!replaced) signals_.push_back(std::move(fresh));
    }
  }
  logf("[lsr] 已刷新 {} 个币种信号", items.size());
}

asio::awaitable<void> LsrCache::refresh_ranking() {
  const std::uint64_t generation = generation_;
  std::vector<Json> entries = co_await fetch_ranking("delta_2m_abs", kRankingKeep);
  if (generation != generation_ || entries.empty()) co_return;
  // Counted before entries is moved away.
  const std::size_t n = entries.size();
  // Readers hold the old pointer safely while this new array replaces it, since neither is ever
  // modified.
  auto ranking = std::make_shared<const Json>(Json(std::move(entries)));
  const double at = now();
  {
    std::lock_guard lock(mu_);
    ranking_ = std::move(ranking);
    ranking_fetched_at_ = at;
  }
  logf("[lsr] 已刷新排行榜 ({} 条)", n);
}

asio::awaitable<void> LsrCache::run_pass() {
  const std::uint64_t generation = generation_;
  co_await refresh_signals();
  // With signal passes 120 s apart and the ranking last done at t = 1000, the check fails at 1240
  // (240 < 300) and passes at 1360, so the ranking refreshes about every 360 s.
  const bool due = !last_ranking_pass_ || now() - *last_ranking_pass_ >= RANKING_INTERVAL_S;
  if (!due) co_return;
  co_await refresh_ranking();
  // A pass of a task that was stopped meanwhile must not set the pace of the next.
  if (generation == generation_) last_ranking_pass_ = now();
}

asio::awaitable<void> LsrCache::poll_loop(std::shared_ptr<LsrCache> self, std::uint64_t generation,
                                          std::shared_ptr<asio::steady_timer> timer) {
  bool first = true;
  while (self->generation_ == generation) {
    if (!first) {
      // The double-second constant is converted to the timer's integer duration.
      timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
          std::chrono::duration<double>(SYNC_INTERVAL_S)));
      // as_tuple turns cancellation by stop into a result instead of an exception; the generation
      // check below then ends the loop.
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->generation_ != generation) break;
    }
    first = false;
    std::string error;
    try {
      co_await self->run_pass();
    } catch (const std::exception& e) {
      error = e.what();
    }
    // The error is logged, and the loop keeps polling.
    if (!error.empty()) logf("[lsr] loop 异常: {}", error);
  }
}

Json LsrCache::get_signal(std::string_view symbol) const {
  // Example: "btcusdt" becomes "BTC"; "BTC-PERP" stays "BTC-PERP" and finds nothing.
  const std::string key = without_usdt(upper_ascii(symbol));
  // Read before locking. With fetched_at = 1000, the signal is still fresh at 1239 but null at
  // 1240 (2 × 120 = 240, strict).
  const double at = now();
  std::lock_guard lock(mu_);
  for (const LsrSignal& s : signals_) {
    if (s.symbol == key) return s.fresh(at) ? s.data : Json(nullptr);
  }
  return nullptr;
}

Json LsrCache::get_all_signals() const {
  const double at = now();
  Json out = Json::object();
  std::lock_guard lock(mu_);
  for (const LsrSignal& s : signals_) {
    // Stale signals are left out rather than returned as null.
    if (s.fresh(at)) out[s.symbol] = s.data;
  }
  return out;
}

Json LsrCache::get_ranking() const {
  std::shared_ptr<const Json> ranking;
  {
    std::lock_guard lock(mu_);
    ranking = ranking_;
  }
  // ranking_ is never null: it starts as an empty array and is only replaced by make_shared. The
  // deep copy is made after the lock is released.
  return *ranking;
}

double LsrCache::ranking_fetched_at() const {
  std::lock_guard lock(mu_);
  return ranking_fetched_at_;
}

}  // namespace orvex::derivatives
