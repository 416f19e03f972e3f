#include "backtest/results.hpp"

namespace orvex::backtest {

Json to_json(const BacktestSummary& s) {
  Json j = Json::object();
  j["trades"] = s.trades;
  j["winrate"] = s.winrate;
  j["gross_pnl_usd"] = s.gross_pnl_usd;
  j["fees_usd"] = s.fees_usd;
  j["funding_usd"] = s.funding_usd;
  j["net_pnl_usd"] = s.net_pnl_usd;
  j["max_drawdown_pct"] = s.max_drawdown_pct;
  j["sharpe"] = s.sharpe;
  j["profit_factor"] = s.profit_factor;
  j["trades_per_day"] = s.trades_per_day;
  return j;
}

Json to_json(const EquityPoint& p) {
  Json j = Json::object();
  j["t"] = p.t;
  j["equity"] = p.equity;
  return j;
}

Json to_json(const TradeDetail& t) {
  Json j = Json::object();
  j["entry_i"] = t.entry_i;
  j["exit_i"] = t.exit_i;
  j["entry_ts"] = t.entry_ts;
  j["exit_ts"] = t.exit_ts;
  j["side"] = t.side;
  j["entry_price"] = t.entry_price;
  j["exit_price"] = t.exit_price;
  j["stop"] = t.stop;
  j["tp"] = t.tp;
  j["reason"] = t.reason;
  j["gross"] = t.gross;
  j["fees"] = t.fees;
  j["funding"] = t.funding;
  j["net"] = t.net;
  return j;
}

Json to_json(const std::vector<EquityPoint>& curve) {
  Json j = Json::array();
  for (const EquityPoint& p : curve) j.push_back(to_json(p));
  return j;
}

Json to_json(const std::vector<TradeDetail>& trades) {
  Json j = Json::array();
  for (const TradeDetail& t : trades) j.push_back(to_json(t));
  return j;
}

Json to_json(const OosSegment& s) {
  Json j = Json::object();
  j["bars"] = s.bars;
  j["summary"] = to_json(s.summary);
  j["equity_curve"] = to_json(s.equity_curve);
  return j;
}

Json to_json(const OosResult& r) {
  Json j = Json::object();
  j["oos_frac"] = r.oos_frac;
  j["split_at_ts"] = r.split_at_ts;
  j["in_sample"] = to_json(r.in_sample);
  j["out_of_sample"] = to_json(r.out_of_sample);
  j["verdict"] = r.verdict;
  return j;
}

Json to_json(const BacktestRun& run) {
  Json j = Json::object();
  j["summary"] = to_json(run.summary);
  j["equity_curve"] = to_json(run.equity_curve);
  j["trades_detail"] = to_json(run.trades);
  j["oos"] = to_json(run.oos);
  return j;
}

}  // namespace orvex::backtest
