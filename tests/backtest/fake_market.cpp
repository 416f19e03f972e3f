#include "fake_market.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include "core/json.hpp"
#include "core/pyfmt.hpp"

namespace orvex::testing {

FakeMarket::FakeMarket() {
  server_ = std::make_unique<FakeHttpServer>(
      [this](const FakeRequest& req, std::size_t) { return answer(req); });
}

FakeMarket::~FakeMarket() = default;

void FakeMarket::set_klines(const std::string& bsym, const std::string& interval,
                            market::BarSeries bars) {
  std::lock_guard lock(mu_);
  klines_[bsym + " " + interval] = std::move(bars);
}

void FakeMarket::set_funding(const std::string& coin, std::vector<std::int64_t> t,
                             std::vector<double> r) {
  std::lock_guard lock(mu_);
  funding_[coin] = {std::move(t), std::move(r)};
}

void FakeMarket::set_delay(const std::string& bsym, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delays_[bsym] = delay;
}

std::vector<std::pair<std::string, std::optional<std::string>>> FakeMarket::env() const {
  return {{"BINANCE_FAPI_URL", url()}, {"HL_INFO_URL", info_url()}};
}

FakeResponse FakeMarket::answer(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  if (req.path == "/info") {
    const Json body = Json::parse(req.body);
    const std::string coin = body.at("coin").get<std::string>();
    const std::int64_t start = body.at("startTime").get<std::int64_t>();
    const std::int64_t end = body.at("endTime").get<std::int64_t>();
    Json rows = Json::array();
    auto it = funding_.find(coin);
    if (it != funding_.end()) {
      const auto& [t, r] = it->second;
      std::vector<std::size_t> picked;
      for (std::size_t k = 0; k < t.size(); ++k) {
        if (t[k] >= start && t[k] <= end) picked.push_back(k);
      }
      // At most 500, the oldest of the window first, as the exchange answers.
      if (picked.size() > 500) picked.resize(500);
      for (std::size_t k : picked) {
        rows.push_back({{"coin", coin}, {"fundingRate", pyfmt::repr(r[k])}, {"premium", "0.0"},
                        {"time", t[k]}});
      }
    }
    return FakeResponse{200, dump_json(rows), {}};
  }
  const std::string bsym = req.param("symbol").value_or("");
  const std::string interval = req.param("interval").value_or("");
  const std::int64_t start = std::stoll(req.param("startTime").value_or("0"));
  const std::int64_t end = std::stoll(req.param("endTime").value_or("0"));
  const auto limit = static_cast<std::size_t>(std::stoll(req.param("limit").value_or("500")));
  Json rows = Json::array();
  auto it = klines_.find(bsym + " " + interval);
  if (it != klines_.end()) {
    const market::BarSeries& b = it->second;
    auto from = std::lower_bound(b.t.begin(), b.t.end(), start) - b.t.begin();
    for (auto k = static_cast<std::size_t>(from); k < b.size() && b.t[k] <= end && rows.size() < limit;
         ++k) {
      const double open = k > 0 ? b.c[k - 1] : b.c[k];
      rows.push_back(Json::array({b.t[k], pyfmt::repr(open), pyfmt::repr(b.h[k]),
                                  pyfmt::repr(b.l[k]), pyfmt::repr(b.c[k]), "10.0", b.t[k] + 1,
                                  "0", 1, "0", "0", "0"}));
    }
  }
  FakeResponse resp{200, dump_json(rows), {}};
  if (auto d = delays_.find(bsym); d != delays_.end()) resp.delay = d->second;
  return resp;
}

market::BarSeries walk_bars(std::int64_t last_open, std::size_t n, std::int64_t step_ms,
                            std::uint64_t seed, double start) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> step(0.0, 0.002);
  std::uniform_real_distribution<double> wick(0.0, 0.0015);
  market::BarSeries s;
  double close = start;
  for (std::size_t k = 0; k < n; ++k) {
    const double open = close;
    close = open * std::exp(step(rng));
    s.push_back(std::max(open, close) * (1.0 + wick(rng)), std::min(open, close) * (1.0 - wick(rng)),
                close, last_open - static_cast<std::int64_t>(n - 1 - k) * step_ms);
  }
  return s;
}

}  // namespace orvex::testing
