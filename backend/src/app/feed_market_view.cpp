#include "app/feed_market_view.hpp"

#include "market/feed.hpp"

namespace orvex::app {

std::vector<std::string> FeedMarketView::symbols() const { return feed_.symbols(); }

std::optional<double> FeedMarketView::get_mid(std::string_view symbol) const { return feed_.get_mid(symbol); }

std::optional<double> FeedMarketView::get_funding(std::string_view symbol) const {
  return feed_.get_funding(symbol);
}

trading::PriceMap FeedMarketView::mids() const { return feed_.mids(); }

trading::PriceMap FeedMarketView::funding_rates() const { return feed_.funding_rates(); }

std::optional<std::vector<double>> FeedMarketView::closes(std::string_view symbol, std::size_t min_bars,
                                                          std::size_t max_bars) const {
  std::optional<market::Bars> bars = feed_.get_bars(symbol, min_bars, max_bars);
  if (!bars) return std::nullopt;
  return std::move(bars->c);
}

std::optional<trading::CandleRecord> FeedMarketView::latest_candle(std::string_view symbol) const {
  const std::optional<market::Candle> c = feed_.latest_candle(symbol);
  if (!c) return std::nullopt;
  return trading::CandleRecord{c->t, c->o, c->h, c->l, c->c};
}

}  // namespace orvex::app
