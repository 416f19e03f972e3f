/*
 * Builds and stores trade reviews. build_context renders a closed trade's plan and result as fixed
 * text and adds the high, low, MFE and MAE that price_path derives from the coin's candle file
 * over the holding span. ReviewCoach::generate runs that blocking step on the worker executor,
 * sends it with kReviewSystemPrompt through the completion function and wraps the reply with a
 * timestamp. regenerate reads the trade, generates and stores the report, each database step also
 * on the worker, and drops the result if the trade vanished meanwhile.
 */
#include "ai/review.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "ai/candle_source.hpp"
#include "ai/chat_unavailable.hpp"
#include "async/loop.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/pyfmt.hpp"
#include "parquet/candles.hpp"
#include "persistence/state_repo.hpp"

namespace orvex::ai {

namespace fs = std::filesystem;
namespace asio = boost::asio;

const std::string_view kReviewSystemPrompt =
    "你是 Orvex —— 加密永续量化工作台里的**复盘教练**。用户刚平掉一笔交易，你基于下面给出的『交易计划 + "
    "市场实际走法（真实数据）』做一份诚实、具体、能让人进步的战后复盘。\n"
    "\n"
    "硬性原则：\n"
    "1. 只用下面给出的真实数据推理，**绝不编造**未提供的价格/新闻/结构。\n"
    "2. 诚实校准：做对就表扬，看漏就直接指出，不和稀泥、不灌鸡汤。\n"
    "3. 具体到数字与市场结构（入场 vs 实际高低点、MFE/MAE、是否本可更好地管理）。\n"
    "\n"
    "按这五个小标题输出简体中文，每段 1-3 句：\n"
    "【入场逻辑回顾】【市场实际走法】【做对了什么】【看漏了什么】【下次类似情况建议】";

namespace {

constexpr double kMsPerHour = 3'600'000.0;

// A field's value as the review text prints it: texts unchanged, integers
// plainly, doubles in their shortest form, booleans as True/False and a
// missing or null value as None.
std::string raw(const Json& trade, const char* key) {
  const auto it = trade.find(key);
  if (it == trade.end() || it->is_null()) return "None";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return std::string(pyfmt::py_bool(it->get<bool>()));
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  if (it->is_number_float()) return pyfmt::repr(it->get<double>());
  return dump_json(*it);
}

// Any numeric kind is read as a double; a string such as "1.5" counts as absent.
std::optional<double> number(const Json& trade, const char* key) {
  const auto it = trade.find(key);
  if (it == trade.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::int64_t> integer(const Json& trade, const char* key) {
  const auto it = trade.find(key);
  if (it == trade.end() || !it->is_number()) return std::nullopt;
  // Floats are truncated toward zero, so 1.9 becomes 1 and -1.9 becomes -1.
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  return it->get<std::int64_t>();
}

// Absent and non-string fields both give empty text, so callers cannot tell missing from empty.
std::string text(const Json& trade, const char* key) {
  const auto it = trade.find(key);
  return it != trade.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

// "BTC-PERP" -> "BTC": upper-cased, every "-PERP" removed.
std::string coin_key(const std::string& symbol) {
  std::string s = upper(symbol);
  for (auto pos = s.find("-PERP"); pos != std::string::npos; pos = s.find("-PERP")) s.erase(pos, 5);
  return s;
}

}  // namespace

std::optional<PricePath> price_path(const Json& trade, const fs::path& data_dir) {
  // The file is located by the coin key, so "btc-perp" and "BTC" find the same candle file.
  const std::optional<fs::path> file = candle_file_of(data_dir, coin_key(text(trade, "symbol")));
  if (!file || !fs::exists(*file)) return std::nullopt;
  const double entry = number(trade, "entry").value_or(0.0);
  // The negated comparison also rejects a NaN entry; a positive entry is needed because both
  // percentages are measured against it.
  if (!(entry > 0.0)) return std::nullopt;
  const std::int64_t opened = integer(trade, "opened_at").value_or(0);
  // Without a close time only a bar opening exactly at the open qualifies.
  const std::int64_t until = std::max(integer(trade, "closed_at").value_or(0), opened);

  const parquet::Candles k = parquet::read_price_candles(*file);
  std::int64_t bars = 0;
  double hi = 0.0;
  double lo = 0.0;
  for (std::size_t i = 0; i < k.t.size(); ++i) {
    // Bars are matched by open time, inclusive at both ends; file order does not matter since only
    // the extremes are kept.
    if (k.t[i] < opened || k.t[i] > until) continue;
    hi = bars == 0 ? k.h[i] : std::max(hi, k.h[i]);
    lo = bars == 0 ? k.l[i] : std::min(lo, k.l[i]);
    ++bars;
  }
  if (bars == 0) return std::nullopt;
  const bool is_long = text(trade, "side") == "long";
  // Example: a long at 100 with high 110 and low 95 gives MFE 10.0 and MAE -5.0; a short at 100
  // over the same bars gives MFE 5.26 and MAE -9.09.
  const double mfe = is_long ? (hi / entry - 1.0) * 100.0 : (entry / lo - 1.0) * 100.0;
  const double mae = is_long ? (lo / entry - 1.0) * 100.0 : (entry / hi - 1.0) * 100.0;
  return PricePath{bars, pyfmt::round(hi, 2), pyfmt::round(lo, 2), pyfmt::round(mfe, 2), pyfmt::round(mae, 2)};
}

std::string build_context(const Json& trade, const fs::path& data_dir) {
  // Any side other than "long", including a missing one, is written as short.
  const std::string side = text(trade, "side") == "long" ? "做多" : "做空";
  std::string rationale = trimmed(text(trade, "entry_rationale"));
  if (rationale.empty()) rationale = "（未记录）";
  const std::optional<std::int64_t> hold = integer(trade, "hold_ms");
  // Example: hold_ms 5,400,000 gives 1.5 hours; without hold_ms the line shows zero hours.
  const double hours = hold ? pyfmt::round(static_cast<double>(*hold) / kMsPerHour, 1) : 0.0;

  std::string out;
  out += "【交易计划】\n";
  out += "- " + raw(trade, "symbol") + " " + side + " " + raw(trade, "leverage") + "x，保证金 " +
         raw(trade, "margin_usd") + " USD\n";
  // Entry and close price are forced to numbers, 0 when absent, while stop, target and PnL go
  // through raw and can print None.
  out += "- 入场 " + pyfmt::repr(number(trade, "entry").value_or(0.0)) + "　止损 " + raw(trade, "stop_loss") +
         "　止盈 " + raw(trade, "take_profit") + "\n";
  out += "- 入场理由：" + rationale + "\n";
  out += "\n";
  out += "【实际结果】\n";
  out += "- 平仓价 " + pyfmt::repr(number(trade, "close_price").value_or(0.0)) + "　原因 " +
         raw(trade, "close_reason") + "　持仓 " + pyfmt::repr(hours) + " 小时\n";
  out += "- 已实现盈亏 " + raw(trade, "realized_pnl") + " USD（收益率 " + raw(trade, "return_pct") + "%）\n";
  out += "\n";
  std::optional<PricePath> path;
  try {
    path = price_path(trade, data_dir);
  } catch (const std::exception& e) {
    // An unreadable candle file costs the review its price path, not the review.
    logf("[review] 无法读取 K 线文件: {}", e.what());
  }
  if (const std::optional<PricePath>& p = path) {
    out += "【持仓期市场实际走法（真实 5m 数据重建）】\n";
    out += "- 持仓内区间 高 " + pyfmt::repr(p->range_high) + " / 低 " + pyfmt::repr(p->range_low) + "（" +
           std::to_string(p->bars) + " 根 5m）\n";
    out += "- 最大有利幅度 MFE " + pyfmt::repr(p->mfe_pct) + "%　最大不利幅度 MAE " + pyfmt::repr(p->mae_pct) + "%";
  } else {
    // This line also covers no candle file, no positive entry, no bar in the span and a read
    // failure, not only absent history.
    out += "（无法重建持仓期价格路径：缺该标的历史数据）";
  }
  return out;
}

ReviewCoach::ReviewCoach(fs::path data_dir, CompleteFn complete, asio::any_io_executor blocking)
    : data_dir_(std::move(data_dir)), complete_(std::move(complete)), blocking_(std::move(blocking)) {}

asio::awaitable<Json> ReviewCoach::generate(Json trade) const {
  // Checked before any work, so an unwired model fails fast without reading candles.
  if (!complete_) throw ChatUnavailable(std::string(kNoModelChannel));
  // The candle file is read on a worker; only the model is awaited here.
  fs::path dir = data_dir_;
  // trade is moved into the lambda and dir copied, so the worker owns its inputs while this
  // coroutine is suspended.
  auto build = [trade = std::move(trade), dir] { return build_context(trade, dir); };
  std::string user = co_await async::run_blocking(blocking_, std::move(build));
  std::string system(kReviewSystemPrompt);
  std::string reply = co_await complete_(std::move(system), std::move(user));
  Json report = Json::object();
  report["text"] = std::move(reply);
  // created_at is when the reply arrived, not when the trade closed.
  report["created_at"] = now_ms();
  co_return report;
}

std::vector<Json> ReviewCoach::list_reviews(std::int64_t limit) const {
  // The database would read a negative limit as "no limit".
  if (limit <= 0) return {};
  return persistence::list_closed_trades(limit);
}

std::optional<Json> ReviewCoach::get_review(const std::string& trade_id) const {
  return persistence::get_closed_trade(trade_id);
}

asio::awaitable<std::optional<Json>> ReviewCoach::regenerate(std::string trade_id) const {
  auto read = [trade_id] { return persistence::get_closed_trade(trade_id); };
  std::optional<Json> trade = co_await async::run_blocking(blocking_, std::move(read));
  if (!trade) co_return std::nullopt;
  // Runs before any write, so a failed generation leaves the database as it was.
  Json report = co_await generate(*trade);
  auto store = [trade_id, report] { return persistence::set_trade_report(trade_id, report); };
  const bool stored = co_await async::run_blocking(blocking_, std::move(store));
  // Pruned while the model was writing: there is no trade to attach it to.
  if (!stored) co_return std::nullopt;
  (*trade)["report"] = std::move(report);
  co_return trade;
}

}  // namespace orvex::ai
