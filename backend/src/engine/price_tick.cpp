#include "engine/price_tick.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "async/loop.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/pyfmt.hpp"

namespace orvex::engine {

namespace asio = boost::asio;

std::optional<std::string> tick_close_reason(const trading::Position& position, double mark, std::int64_t now) {
  std::optional<std::string> reason;
  const double sl = position.stop_loss;
  const double tp = position.take_profit;
  if (position.is_long()) {
    if (sl != 0 && mark <= sl) {
      reason = "stop_loss";
    } else if (tp != 0 && mark >= tp) {
      reason = "take_profit";
    }
  } else {
    if (sl != 0 && mark >= sl) {
      reason = "stop_loss";
    } else if (tp != 0 && mark <= tp) {
      reason = "take_profit";
    }
  }
  if (position.max_hold_until != 0 && now >= position.max_hold_until) reason = "time_limit";
  return reason;
}

double tick_mark(const trading::Position& position, std::optional<double> mid) {
  return (mid.has_value() && *mid > 0) ? *mid : position.entry;
}

PriceTick::PriceTick(PriceTickDeps deps) : shared_(std::make_shared<Shared>()) {
  if (deps.store == nullptr) throw std::invalid_argument("price tick: no store");
  if (!deps.close) throw std::invalid_argument("price tick: no closer");
  if (!deps.build_status) throw std::invalid_argument("price tick: no status builder");
  if (!deps.balance) throw std::invalid_argument("price tick: no balance source");
  if (!deps.blocking) throw std::invalid_argument("price tick: no executor for the balance read");
  shared_->deps = std::move(deps);
}

market::HyperliquidFeed::UpdateCallback PriceTick::update_action() {
  return [this](market::HyperliquidFeed& feed) { return tick(&feed); };
}

void PriceTick::stop() { shared_->stopped = true; }

asio::awaitable<void> PriceTick::tick(market::HyperliquidFeed* feed) {
  std::shared_ptr<Shared> shared = shared_;
  if (shared->stopped) co_return;
  const PriceTickDeps& deps = shared->deps;
  trading::Store& store = *deps.store;
  const std::string mode = config::settings().MODE.get();

  // Funding, then PnL and equity at the latest prices.
  const trading::PriceMap mids = feed->mids();
  store.accrue_funding(mids, feed->funding_rates());
  trading::Pnl pnl = store.calc_pnl(mids);

  // Live: the exchange's balance is the equity; the day's figures are
  // the exchange's business, so they read zero here.
  if (mode == "live") {
    execution::BalanceEntry balance;
    try {
      BalanceFn read = deps.balance;
      auto op = async::run_blocking(deps.blocking, std::move(read));
      balance = co_await std::move(op);
    } catch (const std::exception& e) {
      balance.error = e.what();  // as an error answer: the computed equity stays
    }
    if (balance.error.empty()) pnl.equity_usd = balance.usd;
    pnl.today = trading::PnlToday{};
    if (shared->stopped) co_return;
  }

  // The curve sample and the figures.
  store.record_equity(pnl.equity_usd);
  if (deps.push) {
    deps.push("pnl.update", Json(pnl));
    deps.push("equity.update", Json{{"t", store.now()}, {"equity", pyfmt::round(pnl.equity_usd, 2)}});
  }

  // Closes, each its own task. The book changes while they run, so the
  // decisions are taken over a copy.
  const std::int64_t now = store.now();
  const std::vector<trading::Position> open = store.positions();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  for (const trading::Position& p : open) {
    const double mark = tick_mark(p, feed->get_mid(p.symbol));
    std::optional<std::string> reason = tick_close_reason(p, mark, now);
    if (!reason || shared->in_flight.contains(p.id)) continue;
    shared->in_flight.insert(p.id);
    asio::co_spawn(ex, run_close(shared, p.id, mark, std::move(*reason)), asio::detached);
  }
  // Forget the log times of positions that are no longer open.
  std::erase_if(shared->error_logged, [&open](const auto& entry) {
    return std::none_of(open.begin(), open.end(),
                        [&entry](const trading::Position& p) { return p.id == entry.first; });
  });

  // The status record.
  if (deps.push) deps.push("status", deps.build_status(mode));
}

asio::awaitable<void> PriceTick::run_close(std::shared_ptr<Shared> shared, std::string id, double mark,
                                           std::string reason) {
  CloseResult result;
  std::string error;
  try {
    CloseFn close = shared->deps.close;
    auto op = close(id, mark, reason);
    result = co_await std::move(op);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  shared->in_flight.erase(id);
  if (!error.empty()) {
    // The position stays open; a later tick tries again.
    const std::int64_t now = shared->deps.store->now();
    auto logged = shared->error_logged.find(id);
    if (logged == shared->error_logged.end() || now - logged->second >= kErrorLogIntervalMs) {
      logf("[tick] 平仓失败 {}: {}", id, error);
      shared->error_logged[id] = now;
    }
    co_return;
  }
  shared->error_logged.erase(id);
  // Not open, in flight, deferred: nothing to tell. Failed: the closer has
  // recorded why; the position stays open for a later tick.
  if (result.status != CloseStatus::closed || !result.position) co_return;
  if (shared->deps.push) shared->deps.push("position.close", Json{{"id", result.position->id}});
}

}  // namespace orvex::engine
