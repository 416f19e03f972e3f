#include "risk/risk_gate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <optional>
#include <utility>

#include "core/pyfmt.hpp"
#include "trading/store.hpp"

namespace orvex::risk {

namespace {

// What check() needs of a proposal, read fail-closed.
struct Terms {
  std::string symbol;
  bool is_long = true;
  double notional = 0.0;
  std::int64_t leverage = 0;
  std::optional<double> margin;
  std::optional<double> entry;
  std::optional<double> stop;
};

std::optional<double> finite_number(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  double d = it->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// The terms, or the notes saying why they cannot be read.
std::optional<Terms> read_terms(const Json& view, std::vector<std::string>& notes) {
  const std::size_t notes_before = notes.size();
  if (!view.is_object()) {
    notes.emplace_back("提案无效：不是 JSON 对象");
    return std::nullopt;
  }
  Terms t;
  auto symbol = view.find("symbol");
  if (symbol != view.end() && symbol->is_string() && !symbol->get<std::string>().empty()) {
    t.symbol = symbol->get<std::string>();
  } else {
    notes.emplace_back("提案无效：缺少品种");
  }
  auto side = view.find("side");
  if (side != view.end() && side->is_string() && (*side == "long" || *side == "short")) {
    t.is_long = *side == "long";
  } else {
    notes.emplace_back("提案无效：方向须为 long 或 short");
  }
  static const Json kEmpty = Json::object();
  auto sizing_it = view.find("sizing");
  const Json& sizing = sizing_it != view.end() && sizing_it->is_object() ? *sizing_it : kEmpty;
  if (auto notional = finite_number(sizing, "notional_usd"); notional && *notional > 0) {
    t.notional = *notional;
  } else {
    notes.emplace_back("提案无效：名义价值须为正数");
  }
  auto lev = sizing.find("leverage");
  if (auto whole = lev != sizing.end() ? positive_whole(*lev) : std::nullopt) {
    t.leverage = *whole;
  } else {
    notes.emplace_back("杠杆无效：须为正整数");
  }
  if (auto margin = finite_number(sizing, "margin_usd"); margin && *margin > 0) t.margin = margin;
  auto signal_it = view.find("signal");
  const Json& signal = signal_it != view.end() && signal_it->is_object() ? *signal_it : kEmpty;
  if (auto entry = finite_number(signal, "entry"); entry && *entry > 0) t.entry = entry;
  if (auto stop = finite_number(signal, "stop_loss"); stop && *stop > 0) t.stop = stop;
  if (notes.size() != notes_before) return std::nullopt;
  return t;
}

// The proposal's worst loss in USD, to the cent: at its stop-loss when the
// stop lies on the losing side of the entry, otherwise its whole margin (or
// notional / leverage when no margin is given).
double worst_loss(const Terms& t) {
  double loss = 0.0;
  const bool usable_stop = t.entry && t.stop && (t.is_long ? *t.stop < *t.entry : *t.stop > *t.entry);
  if (usable_stop) {
    loss = t.notional * std::abs(*t.entry - *t.stop) / *t.entry;
  } else if (t.margin) {
    loss = *t.margin;
  } else {
    loss = t.notional / static_cast<double>(t.leverage);
  }
  return pyfmt::round(loss, 2);
}

// Percent below the day's peak, never negative.
double drawdown_pct(double peak, double equity) {
  if (!(peak > 0)) return 0.0;
  const double dd = (peak - equity) * 100.0 / peak;
  return dd > 0 ? dd : 0.0;
}

struct DayState {
  double equity = 0.0;
  double peak = 0.0;
};

// Equity marked at the latest prices and the day's peak. calc_pnl also
// raises the peaks (or restarts them on a new UTC day), as every price tick
// does.
DayState measure_day(trading::Store& store, const MarksFn& marks) {
  trading::PriceMap mids;
  if (marks) mids = marks();
  const trading::Pnl pnl = store.calc_pnl(mids);
  return {pnl.equity_usd, store.day_peak()};
}

std::string usd(double x) { return pyfmt::fixed(x, 2); }

}  // namespace

std::string_view to_text(KillSwitch state) { return state == KillSwitch::tripped ? "tripped" : "armed"; }

std::string RiskCheck::reason() const {
  std::string out;
  for (const std::string& n : notes) {
    if (!out.empty()) out += "；";
    out += n;
  }
  return out;
}

void to_json(Json& j, const RiskCheck& check) {
  j = Json::object();
  j["passed"] = check.passed;
  j["notes"] = check.notes;
}

void to_json(Json& j, const LimitUsage& usage) {
  j = Json::object();
  j["key"] = usage.key;
  j["label"] = usage.label;
  j["used"] = usage.used;
  j["limit"] = usage.limit;
  j["unit"] = usage.unit;
}

Json proposal_view(const trading::Proposal& proposal) {
  Json view = Json::object();
  view["id"] = proposal.id;
  view["symbol"] = proposal.symbol;
  view["side"] = proposal.side;
  view["signal"] = proposal.signal;
  view["sizing"] = proposal.sizing;
  return view;
}

RiskGate::RiskGate() : limits_(std::make_shared<const RiskLimits>()) {}

void RiskGate::set_marks(MarksFn marks) {
  std::lock_guard lock(mu_);
  marks_ = std::move(marks);
}

std::shared_ptr<const RiskLimits> RiskGate::limits() const {
  std::lock_guard lock(mu_);
  return limits_;
}

MarksFn RiskGate::marks() const {
  std::lock_guard lock(mu_);
  return marks_;
}

RiskLimits RiskGate::set_limits(const Json& partial) {
  std::lock_guard lock(mu_);
  RiskLimits merged = merge_limits(*limits_, partial);
  limits_ = std::make_shared<const RiskLimits>(merged);
  return merged;
}

void RiskGate::replace_limits(const RiskLimits& limits) {
  auto next = std::make_shared<const RiskLimits>(limits);
  std::lock_guard lock(mu_);
  limits_ = std::move(next);
}

RiskLimits RiskGate::reset_limits() {
  replace_limits(RiskLimits{});
  return RiskLimits{};
}

RiskLimits RiskGate::get_config() const { return *limits(); }

RiskCheck RiskGate::check(const trading::Proposal& proposal, trading::Store& store) const {
  return check(proposal_view(proposal), store);
}

RiskCheck RiskGate::check(const Json& view, trading::Store& store) const {
  // One snapshot for the whole check: a concurrent change of the limits
  // cannot mix old and new values.
  const std::shared_ptr<const RiskLimits> limits_now = limits();
  const RiskLimits& lim = *limits_now;
  RiskCheck out;
  if (kill_switch() == KillSwitch::tripped) out.notes.emplace_back("Kill switch 已触发：拒绝一切新交易");

  std::optional<Terms> terms = read_terms(view, out.notes);
  if (!terms) {
    out.passed = false;
    return out;
  }
  const Terms& t = *terms;

  if (t.leverage > lim.max_leverage)
    out.notes.push_back(fmt::format("杠杆 {}x 超过上限 {}x", t.leverage, lim.max_leverage));

  const std::vector<trading::Position>& open = store.positions();
  const auto positions_after = static_cast<std::int64_t>(open.size()) + 1;
  if (positions_after > lim.max_positions)
    out.notes.push_back(fmt::format("持仓数 {} 超过上限 {}（含本提案）", positions_after, lim.max_positions));

  double symbol_exposure = 0.0;
  for (const trading::Position& p : open)
    if (p.symbol == t.symbol) symbol_exposure += std::abs(p.notional_usd);
  const double exposure_after = pyfmt::round(symbol_exposure + t.notional, 2);
  if (!(exposure_after <= lim.max_symbol_exposure_usd))
    out.notes.push_back(fmt::format("{} 敞口 {} USD 超过上限 {} USD（含本提案 {} USD）", t.symbol, usd(exposure_after),
                                    usd(lim.max_symbol_exposure_usd), usd(t.notional)));

  std::optional<DayState> day;
  std::string day_error;
  try {
    day = measure_day(store, marks());
  } catch (const std::exception& e) {
    day_error = e.what();
  }
  if (!day) {
    out.notes.push_back("当日回撤无法计算：" + day_error);
  } else {
    const double loss = worst_loss(t);
    const double now_pct = pyfmt::round(drawdown_pct(day->peak, day->equity), 4);
    const double after_pct = pyfmt::round(drawdown_pct(day->peak, day->equity - loss), 4);
    if (!(after_pct <= lim.max_daily_drawdown_pct))
      out.notes.push_back(fmt::format("当日回撤 {}% 超过上限 {}%（当前 {}%，含本提案最大亏损 {} USD）",
                                      pyfmt::fixed(after_pct, 2), pyfmt::fixed(lim.max_daily_drawdown_pct, 2),
                                      pyfmt::fixed(now_pct, 2), usd(loss)));
  }

  out.passed = out.notes.empty();
  return out;
}

std::vector<LimitUsage> RiskGate::get_limits(trading::Store& store) const {
  const std::shared_ptr<const RiskLimits> limits_now = limits();
  const RiskLimits& lim = *limits_now;
  const std::vector<trading::Position>& open = store.positions();

  std::map<std::string, double, std::less<>> by_symbol;
  std::int64_t top_leverage = 0;
  for (const trading::Position& p : open) {
    by_symbol[p.symbol] += std::abs(p.notional_usd);
    top_leverage = std::max(top_leverage, p.leverage);
  }
  double top_exposure = 0.0;
  for (const auto& [symbol, value] : by_symbol) top_exposure = std::max(top_exposure, value);
  const DayState day = measure_day(store, marks());

  return {
      {"max_symbol_exposure_usd", "单品种最大敞口", pyfmt::round(top_exposure, 2), lim.max_symbol_exposure_usd, "usd"},
      {"max_leverage", "最高杠杆", static_cast<double>(top_leverage), static_cast<double>(lim.max_leverage), "count"},
      {"max_daily_drawdown_pct", "当日回撤", pyfmt::round(drawdown_pct(day.peak, day.equity), 2),
       lim.max_daily_drawdown_pct, "pct"},
      {"max_positions", "持仓数量", static_cast<double>(open.size()), static_cast<double>(lim.max_positions), "count"},
  };
}

}  // namespace orvex::risk
