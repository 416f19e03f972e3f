/*
 * Assembles the live snapshot as a list of lines joined at the end: quotes for every market
 * symbol, optional derivatives and liquidation lines, account PnL, positions, up to five pending
 * proposals, risk limits and recent events. The optional parts are each wrapped in their own try
 * block, so one failing part drops its lines while the rest still print; quotes, positions and
 * proposals run outside any try. Field reads go through field(), which yields null for missing
 * keys or non-objects so the formatters print their absent marker.
 */
#include "ai/snapshot.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <vector>

#include "ai/format.hpp"
#include "trading/market_view.hpp"
#include "trading/portfolio.hpp"
#include "trading/store.hpp"

namespace orvex::ai {

namespace {

constexpr const char* kSep = "　";  // U+3000 between the items of one line

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Returns a shared static null for non-objects and missing keys, so calls can be chained such as
// field(field(p, "signal"), "entry") without checks.
const Json& field(const Json& obj, const char* key) {
  static const Json kNull = nullptr;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// Turns an absent market value into null so _fmt prints its absent mark and raw prints None.
Json opt_number(std::optional<double> v) { return v ? Json(*v) : Json(nullptr); }

void add_derivatives(const SnapshotSources& src, const std::vector<std::string>& symbols,
                     std::vector<std::string>& lines) {
  try {
    std::shared_ptr<const Json> coins = src.coinglass_coins ? src.coinglass_coins() : nullptr;
    if (coins && coins->is_array() && !coins->empty()) {
      std::vector<std::string> built;
      for (const std::string& sym : symbols) {
        // Example: "eth-perp" gives base "ETH"; a symbol without a dash is used whole.
        const std::string base = upper(sym.substr(0, sym.find('-')));
        const Json* rec = get_coin(*coins, base);
        // Symbols with no Coinglass record are skipped; the heading is added only when at least
        // one line was built.
        if (!rec) continue;
        const Json& ls = field(*rec, "long_short_ratio_1h");
        built.push_back("  - " + base + "：未平仓量 " + _oi_fmt(field(*rec, "open_interest_usd")) + " USD（24h " +
                        _fmt(field(*rec, "open_interest_change_percent_24h")) + "%）" + kSep + "资金费(OI加权) " +
                        _fmt(field(*rec, "avg_funding_rate_by_oi"), 4) + "%" + kSep + "多空比1h " + _fmt(ls, 3) +
                        _ls_read(ls) + kSep + "24h涨跌 " + _fmt(field(*rec, "price_change_percent_24h")) + "%");
      }
      if (!built.empty()) {
        lines.push_back("衍生品（Coinglass，多空比=多头量/空头量）：");
        lines.insert(lines.end(), built.begin(), built.end());
      }
    }
  } catch (const std::exception&) {
    // A malformed cache leaves the part out; the rest of the snapshot stands.
  }
  try {
    std::shared_ptr<const Json> liq = src.liquidation ? src.liquidation() : nullptr;
    if (liq && liq->is_array() && !liq->empty()) {
      std::vector<const Json*> rows;
      for (const Json& e : *liq) rows.push_back(&e);
      auto amount = [](const Json* e) {
        const Json& v = field(*e, "liquidation_usd_24h");
        return v.is_number() ? v.get<double>() : 0.0;
      };
      // Sorted by 24h liquidation amount, largest first; non-numeric amounts count as 0, and
      // stable_sort keeps the cache's order among ties.
      std::stable_sort(rows.begin(), rows.end(),
                       [&](const Json* a, const Json* b) { return amount(a) > amount(b); });
      if (rows.size() > 5) rows.resize(5);
      std::vector<std::string> built;
      for (const Json* e : rows) {
        built.push_back("  - " + raw(field(*e, "symbol")) + "：总 " + _oi_fmt(field(*e, "liquidation_usd_24h")) +
                        " USD（多爆 " + _oi_fmt(field(*e, "long_liquidation_usd_24h")) + " / 空爆 " +
                        _oi_fmt(field(*e, "short_liquidation_usd_24h")) + "）");
      }
      // Unlike the derivatives part, the heading is added whenever the cache is non-empty, since
      // every kept row yields a line.
      lines.push_back("24h 爆仓榜（全市场 top5）：");
      lines.insert(lines.end(), built.begin(), built.end());
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

// A record whose symbol is not a string never matches a non-empty request.
const Json* get_coin(const Json& coins, const std::string& symbol) {
  if (!coins.is_array()) return nullptr;
  const std::string want = upper(symbol);
  for (const Json& rec : coins) {
    const Json& s = field(rec, "symbol");
    const std::string have = s.is_string() ? upper(s.get<std::string>()) : std::string();
    if (have == want) return &rec;
  }
  return nullptr;
}

std::string build_snapshot(const SnapshotSources& src) {
  // Both pointers are dereferenced unchecked; the caller must set market and store.
  const trading::MarketView& market = *src.market;
  trading::Store& store = *src.store;
  std::vector<std::string> lines;
  lines.emplace_back("【实时快照】（仅以下为已知事实，不要编造其它数据）");

  const std::vector<std::string> symbols = market.symbols();
  lines.emplace_back("行情：");
  for (const std::string& sym : symbols) {
    // The mark price goes through _fmt (grouped, 2 decimals) but funding through raw, so the
    // fraction prints at full precision or as None.
    lines.push_back("  - " + sym + "：标记价 " + _fmt(opt_number(market.get_mid(sym))) + kSep +
                    "资金费(每小时,分数) " + raw(opt_number(market.get_funding(sym))));
  }

  add_derivatives(src, symbols, lines);

  try {
    // A PnL failure replaces the account line with an unavailable notice instead of dropping it.
    const Json pnl = trading::portfolio::pnl(store, market);
    const Json& today = field(pnl, "today");
    lines.push_back("账户：权益 " + _fmt(field(pnl, "equity_usd")) + " USD" + kSep + "今日净盈亏 " +
                    _fmt(field(today, "net_pnl_usd")) + " USD（" + _fmt(field(today, "net_pnl_pct")) + "%）" + kSep +
                    "最大回撤 " + _fmt(field(pnl, "max_drawdown_pct")) + "%");
  } catch (const std::exception&) {
    lines.emplace_back("账户：暂不可用");
  }

  const std::vector<trading::PositionView> positions = trading::portfolio::list_positions(store, market);
  if (positions.empty()) {
    lines.emplace_back("持仓：无");
  } else {
    lines.push_back("持仓（" + std::to_string(positions.size()) + "）：");
    for (const trading::PositionView& p : positions) {
      lines.push_back("  - " + p.symbol + " " + (p.side == "long" ? "多" : "空") + " " + std::to_string(p.leverage) +
                      "x" + kSep + "入场 " + _fmt(p.entry) + kSep + "标记 " + _fmt(p.mark) + kSep + "浮盈亏 " +
                      _fmt(p.unrealized_pnl_usd) + " USD（" + _fmt(p.unrealized_pnl_pct) + "%）" + kSep + "止损 " +
                      _fmt(p.stop_loss) + kSep + "止盈 " + _fmt(p.take_profit));
    }
  }

  const Json pending = store.pending_proposals();
  if (!pending.is_array() || pending.empty()) {
    lines.emplace_back("待审提案：无");
  } else {
    lines.push_back("待审提案（" + std::to_string(pending.size()) + "）：");
    std::size_t shown = 0;
    for (const Json& p : pending) {
      // The count is taken before the comparison, so the loop stops at the sixth proposal: at most
      // five lines, while the heading shows the full count.
      if (shown++ == 5) break;
      const Json& sig = field(p, "signal");
      // The side test compares the JSON value to "long", so a missing side reads as short.
      lines.push_back("  - " + raw(field(p, "symbol")) + " " + (field(p, "side") == "long" ? "做多" : "做空") + kSep +
                      "入场 " + _fmt(field(sig, "entry")) + kSep + "止损 " + _fmt(field(sig, "stop_loss")) + kSep +
                      "止盈 " + _fmt(field(sig, "take_profit")) + kSep + "RR " + raw(field(sig, "rr")) + kSep +
                      "置信度 " + raw(field(sig, "confidence")));
    }
  }

  // An unset risk reader leaves out the whole risk part, with no unavailable line.
  if (src.risk_status) {
    try {
      const Json risk = src.risk_status();
      lines.push_back("风控：kill switch=" + raw(field(risk, "kill_switch")));
      const Json& limits = field(risk, "limits");
      if (limits.is_array()) {
        for (const Json& l : limits) {
          lines.push_back("  - " + raw(field(l, "label")) + "：已用 " + _fmt(field(l, "used")) + " / 限额 " +
                          _fmt(field(l, "limit")) + "（" + raw(field(l, "unit")) + "）");
        }
      }
    } catch (const std::exception&) {
      // Lines already added stay; the rest of the snapshot goes on.
    }
  }

  try {
    const Json events = store.recent_events(8);
    if (events.is_array() && !events.empty()) {
      lines.emplace_back("近期事件（最新在前）：");
      // Walked in reverse, so the last element recent_events returns prints first under the
      // newest-first heading.
      for (auto it = events.rbegin(); it != events.rend(); ++it) {
        lines.push_back("  - [" + raw(field(*it, "category")) + "] " + raw(field(*it, "title")));
      }
    }
  } catch (const std::exception&) {
  }

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace orvex::ai
