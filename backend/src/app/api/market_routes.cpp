#include "app/api/market_routes.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "app/feed_market_view.hpp"
#include "http/validation.hpp"
#include "market/aggregate.hpp"
#include "market/feed.hpp"
#include "trading/portfolio.hpp"

namespace orvex::app::api {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kMaxLimit = 1000;
constexpr std::size_t kBarsPerHour = 12;

struct Ohlc {
  std::int64_t t = 0;
  double o = 0.0, h = 0.0, l = 0.0, c = 0.0;
};

// The feed keeps no opens for closed candles: each closed candle opens at the
// previous one's close (the market trades without pause), so the oldest bar
// only lends its close. The forming candle carries its own open.
std::vector<Ohlc> with_opens(const market::BarSeries& bars) {
  std::vector<Ohlc> out;
  for (std::size_t i = 1; i < bars.t.size(); ++i) {
    out.push_back({bars.t[i], bars.c[i - 1], bars.h[i], bars.l[i], bars.c[i]});
  }
  return out;
}

// Adds the forming 5-minute candle to candles of `bucket_ms` width: into the
// last one when it falls in its span, else as a new candle after it.
void add_forming(std::vector<Ohlc>& out, const std::optional<market::Candle>& forming, std::int64_t bucket_ms) {
  if (!forming) return;
  const std::int64_t start = forming->t / bucket_ms * bucket_ms;
  if (!out.empty() && out.back().t == start) {
    Ohlc& last = out.back();
    last.h = std::max(last.h, forming->h);
    last.l = std::min(last.l, forming->l);
    last.c = forming->c;
  } else if (out.empty() || start > out.back().t) {
    out.push_back({start, forming->o, forming->h, forming->l, forming->c});
  }
}

// Cooperative: the feed is owned by the loop.
asio::awaitable<http::Response> candles(http::Request req) {
  http::QueryReader q(req);
  const std::string symbol = q.string_or("symbol", "");
  const std::string interval = q.string_or("interval", "5m");
  const std::int64_t limit = q.int_or("limit", 300);
  q.finish();
  if (symbol.empty()) {
    throw http::ValidationError({{{"query", "symbol"}, "缺少 symbol"}});
  }
  if (interval != "5m" && interval != "1h") {
    throw http::ValidationError({{{"query", "interval"}, "interval 只能是 5m 或 1h"}});
  }
  if (limit < 1 || limit > kMaxLimit) {
    throw http::ValidationError({{{"query", "limit"}, "limit 须在 1 到 1000 之间"}});
  }
  require_context();
  const market::HyperliquidFeed& feed = *context().feed;
  const auto& symbols = feed.symbols();
  if (std::find(symbols.begin(), symbols.end(), symbol) == symbols.end()) {
    throw http::HttpError(404, "未知品种: " + symbol);
  }
  const auto n = static_cast<std::size_t>(limit);
  std::vector<Ohlc> out;
  if (interval == "5m") {
    // One bar more than asked: the oldest only gives the next one its open.
    out = with_opens(feed.get_bars(symbol, 0, n + 1).value_or(market::BarSeries{}));
    add_forming(out, feed.latest_candle(symbol), market::kHourMs / static_cast<std::int64_t>(kBarsPerHour));
  } else {
    // Hours, the incomplete last one included; the oldest (possibly cut)
    // hour only gives the next one its open.
    const market::BarSeries bars = feed.get_bars(symbol, 0, (n + 2) * kBarsPerHour).value_or(market::BarSeries{});
    out = with_opens(market::aggregate_5m_to_1h(bars, false));
    add_forming(out, feed.latest_candle(symbol), market::kHourMs);
  }
  if (out.size() > n) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(n));
  Json arr = Json::array();
  for (const Ohlc& k : out) arr.push_back(Json{{"t", k.t}, {"o", k.o}, {"h", k.h}, {"l", k.l}, {"c", k.c}});
  co_return http::Response::json(arr);
}

asio::awaitable<http::Response> overview(http::Request) {
  require_context();
  const FeedMarketView market(*context().feed);
  co_return http::Response::json(trading::portfolio::market_overview(market));
}

}  // namespace

http::Router market_routes() {
  http::Router r;
  r.add_loop("GET", "/market/candles", candles);
  r.add_loop("GET", "/market/overview", overview);
  return r;
}

}  // namespace orvex::app::api
