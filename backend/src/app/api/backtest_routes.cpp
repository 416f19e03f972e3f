#include "app/api/backtest_routes.hpp"

#include <memory>

#include "app/api/body_lists.hpp"
#include "backtest/request.hpp"
#include "catalog/backtest_jobs.hpp"
#include "catalog/backtest_service.hpp"
#include "core/clock.hpp"
#include "http/validation.hpp"
#include "persistence/db.hpp"

namespace orvex::app::api {

namespace {

using backtest::BacktestRequest;

BacktestRequest read_request(const http::Request& req) {
  http::BodyReader body(req);
  body.require_object();
  BacktestRequest r;
  std::vector<http::FieldError> extra;
  r.symbol = body.string_or("symbol", r.symbol);
  r.symbols = string_list(body, "symbols", extra).value_or(std::vector<std::string>{});
  r.days = body.int_or("days", r.days);
  r.leverage = body.int_or("leverage", r.leverage);
  r.margin = body.number_or("margin", r.margin);
  r.strategy_type = body.string_or("strategy_type", r.strategy_type);
  r.swing_n = body.int_or("swing_n", r.swing_n);
  r.breakout_bars = body.optional_int("breakout_bars");
  r.sl_atr_mult = body.optional_number("sl_atr_mult");
  r.min_slope = body.optional_number("min_slope");
  r.min_vol_ratio = body.optional_number("min_vol_ratio");
  r.lookback_bars = body.optional_int("lookback_bars");
  r.sweep_buffer_pct = body.optional_number("sweep_buffer_pct");
  r.reclaim_max_bars = body.optional_int("reclaim_max_bars");
  r.min_sweep_atr = body.optional_number("min_sweep_atr");
  r.trend_filter = body.optional_bool("trend_filter");
  r.rr_target = body.number_or("rr_target", r.rr_target);
  r.max_hold_bars = body.int_or("max_hold_bars", r.max_hold_bars);
  r.ema_period = body.int_or("ema_period", r.ema_period);
  r.taker_fee_pct = body.number_or("taker_fee_pct", r.taker_fee_pct);
  r.slippage_pct = body.number_or("slippage_pct", r.slippage_pct);
  r.oos_frac = body.number_or("oos_frac", r.oos_frac);
  r.strategy_id = body.optional_string("strategy_id");
  r.params = body.optional_object("params").value_or(Json::object());
  r.steps = object_list(body, "steps", extra).value_or(Json::array());
  finish_with(body, std::move(extra));
  return r;
}

Json list_json(const std::vector<Json>& items) {
  Json out = Json::array();
  for (const Json& i : items) out.push_back(i);
  return out;
}

}  // namespace

http::Router backtest_routes() {
  catalog::BacktestServiceOptions options;
  options.data_dir = persistence::data_dir();
  auto service = std::make_shared<const catalog::BacktestService>(options);
  auto jobs = std::make_shared<catalog::BacktestJobs>(catalog::service_backend(service));

  http::Router r;
  // Blocking handlers: the runs read and write the database, the history
  // caches and the network.
  r.add("POST", "/backtests", [jobs](const http::Request& req) {
    const BacktestRequest request = read_request(req);
    return http::Response::json(jobs->submit(request, now_ms()));
  });
  r.add("GET", "/backtests/jobs/{job_id}", [jobs](const http::Request& req) {
    auto view = jobs->get(req.param("job_id"));
    if (!view) throw http::HttpError(404, "未找到回测任务");
    return http::Response::json(*view);
  });
  r.add("DELETE", "/backtests/jobs/{job_id}", [jobs](const http::Request& req) {
    auto view = jobs->cancel(req.param("job_id"));
    if (!view) throw http::HttpError(404, "未找到回测任务");
    return http::Response::json(*view);
  });
  r.add("POST", "/backtests/sync", [service](const http::Request& req) {
    const BacktestRequest request = read_request(req);
    try {
      return http::Response::json(service->run_backtest(request, now_ms()));
    } catch (const backtest::BacktestMarketDataError& e) {
      throw http::HttpError(502, std::string("HL 数据拉取失败：") + e.what());
    }
  });
  r.add("GET", "/backtests/{backtest_id}", [](const http::Request& req) {
    auto run = catalog::BacktestService::get_backtest(req.param("backtest_id"));
    if (!run) throw http::HttpError(404, "未找到回测结果");
    return http::Response::json(*run);
  });
  r.add("GET", "/strategies/{strategy_id}/backtests", [](const http::Request& req) {
    http::QueryReader q(req);
    const std::int64_t limit = q.int_or("limit", 20);
    q.finish();
    return http::Response::json(
        list_json(catalog::BacktestService::list_strategy_backtests(req.param("strategy_id"), limit)));
  });
  r.add("GET", "/strategies/{strategy_id}/backtests/latest", [](const http::Request& req) {
    auto run = catalog::BacktestService::get_latest_backtest(req.param("strategy_id"));
    if (!run) throw http::HttpError(404, "该策略暂无回测记录");
    return http::Response::json(*run);
  });
  return r;
}

}  // namespace orvex::app::api
