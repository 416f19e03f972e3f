#pragma once
// A stand-in for the Binance klines and Hyperliquid info endpoints over
// in-memory series, one FakeHttpServer serving both; the environment of the
// process points the history module at it while the object lives.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_http.hpp"
#include "market/bar_series.hpp"
#include "test_support.hpp"

namespace orvex::testing {

class FakeMarket {
 public:
  FakeMarket();
  ~FakeMarket();

  // Klines of a Binance symbol ("BTCUSDT") and interval ("5m", "1h").
  void set_klines(const std::string& bsym, const std::string& interval, market::BarSeries bars);
  // Hourly funding of a coin ("BTC").
  void set_funding(const std::string& coin, std::vector<std::int64_t> t, std::vector<double> r);
  // Holds every klines answer for this symbol back this long.
  void set_delay(const std::string& bsym, std::chrono::milliseconds delay);

  std::string url() const { return server_->url(); }
  std::string info_url() const { return server_->url("/info"); }
  std::size_t request_count() const { return server_->request_count(); }
  // The environment a server under test needs (BINANCE_FAPI_URL, HL_INFO_URL).
  std::vector<std::pair<std::string, std::optional<std::string>>> env() const;

 private:
  FakeResponse answer(const FakeRequest& req);

  mutable std::mutex mu_;
  std::map<std::string, market::BarSeries> klines_;  // "BTCUSDT 5m"
  std::map<std::string, std::pair<std::vector<std::int64_t>, std::vector<double>>> funding_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::unique_ptr<FakeHttpServer> server_;
};

// A random walk of `n` bars of `step_ms` ending with the bar that opens at
// `last_open`; deterministic for a seed.
market::BarSeries walk_bars(std::int64_t last_open, std::size_t n, std::int64_t step_ms,
                            std::uint64_t seed, double start = 60'000.0);

}  // namespace orvex::testing
