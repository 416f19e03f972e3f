#pragma once
// The live feed seen as the trading core's market view (latest prices,
// funding, closed candles), for the portfolio functions. Like the feed it
// is read on the event-loop thread only.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trading/market_view.hpp"

namespace orvex::market {
class HyperliquidFeed;
}

namespace orvex::app {

class FeedMarketView : public trading::MarketView {
 public:
  // The feed must outlive the view.
  explicit FeedMarketView(const market::HyperliquidFeed& feed) : feed_(feed) {}

  std::vector<std::string> symbols() const override;
  std::optional<double> get_mid(std::string_view symbol) const override;
  std::optional<double> get_funding(std::string_view symbol) const override;
  trading::PriceMap mids() const override;
  trading::PriceMap funding_rates() const override;
  std::optional<std::vector<double>> closes(std::string_view symbol, std::size_t min_bars,
                                            std::size_t max_bars) const override;
  std::optional<trading::CandleRecord> latest_candle(std::string_view symbol) const override;

 private:
  const market::HyperliquidFeed& feed_;
};

}  // namespace orvex::app
