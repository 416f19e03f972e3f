/*
 * Runs the scanner's jobs over injected dependencies: ICT scans on live or historical 5-minute
 * bars, chart export, status summaries and the options scan, each reading and writing through the
 * repository. The constructor fills every dependency left empty with a default (files under the
 * data directory, a new Bybit client, scan_symbol, the wall clock), so any single piece can be
 * replaced. FeedSnapshot holds copies of the feed's mids, funding and bars, and scan_ict and
 * ict_status read only that copy. Every time used here comes from deps_.clock, which is also
 * handed to the repository for its expiry checks.
 */
#include "scanner/scanner_service.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <system_error>

#include "core/clock.hpp"
#include "core/pyfmt.hpp"
#include "market/candle_file.hpp"
#include "market/feed.hpp"
#include "market/history.hpp"
#include "persistence/db.hpp"
#include "scanner/bybit_client.hpp"
#include "scanner/chart_export.hpp"
#include "scanner/options_scanner.hpp"
#include "scanner/scanner_repo.hpp"

namespace orvex::scanner {

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Inverse of SYMBOL_TO_FEED for three coins; any other feed symbol, such as "DOGE-PERP", is
// returned unchanged.
std::string coin_of_feed_symbol(const std::string& symbol) {
  if (symbol == "BTC-PERP") return "BTC";
  if (symbol == "ETH-PERP") return "ETH";
  if (symbol == "SOL-PERP") return "SOL";
  return symbol;
}

// Volumes summed per bucket of `width` ms, with the same buckets (and the
// same dropped last bucket) as aggregate_5m_to_tf; empty when any is unknown.
std::vector<double> bucket_volumes(const market::BarSeries& bars, const std::vector<std::optional<double>>& v,
                                   std::int64_t width, std::size_t buckets) {
  std::vector<double> out;
  if (v.size() != bars.size()) return {};
  std::int64_t current = 0;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    if (!v[i]) return {};
    const std::int64_t t = bars.t[i];
    // Floors the time to a multiple of width, also for negative times: t = -1 with width 300000
    // gives -300000, not 0.
    const std::int64_t start = (t >= 0 ? t / width : (t - width + 1) / width) * width;
    // Bars must come in time order: a later bar that falls back into an earlier start opens a
    // second bucket instead of joining the first.
    if (!out.empty() && start == current) {
      out.back() += *v[i];
    } else {
      out.push_back(*v[i]);
      current = start;
    }
  }
  // Example: 5m bars at 0, 5, 10 and 15 minutes with a 15m width give buckets of 3 bars and 1 bar.
  // If the aggregated series has 1 bar, the partial bucket is cut; if it has 3, the count falls
  // short and nothing is returned.
  out.resize(std::min(out.size(), buckets));
  return out.size() == buckets ? out : std::vector<double>{};
}

}  // namespace

// "BTC" becomes "BTC-PERP"; case is not changed, so callers upper-case first.
std::string SYMBOL_TO_FEED(std::string_view coin) { return std::string(coin) + "-PERP"; }

// Linear search over the snapshot; nullptr when the symbol is not in it.
const FeedSymbolState* FeedSnapshot::find(std::string_view symbol) const {
  for (const FeedSymbolState& s : symbols) {
    if (s.symbol == symbol) return &s;
  }
  return nullptr;
}

FeedSnapshot snapshot_feed(const market::HyperliquidFeed& feed) {
  FeedSnapshot out;
  for (const std::string& sym : feed.symbols()) {
    FeedSymbolState st;
    st.symbol = sym;
    st.mid = feed.get_mid(sym);
    st.funding = feed.get_funding(sym);
    // A symbol whose bars cannot be read gets an empty series, which scan_ict treats as too short
    // and replaces with history.
    st.bars = feed.get_bars(sym, 0, kScanMaxBars).value_or(market::BarSeries{});
    out.symbols.push_back(std::move(st));
  }
  return out;
}

ScannerService::ScannerService(ScannerDeps deps) : deps_(std::move(deps)) {
  if (deps_.data_dir.empty()) deps_.data_dir = persistence::data_dir();
  // Captured by value, so the default loaders keep the directory resolved at construction.
  const std::filesystem::path dir = deps_.data_dir;
  if (!deps_.history_5m) {
    deps_.history_5m = [dir](const std::string& symbol, std::int64_t start, std::int64_t end) {
      return market::history_5m(dir, symbol, start, end);
    };
  }
  if (!deps_.candle_file) {
    deps_.candle_file = [dir](const std::string& coin) -> std::optional<parquet::Candles> {
      std::error_code ec;
      const std::filesystem::path path = market::live_candle_path(dir, coin);
      // A missing path, or one that cannot be checked, gives no file rather than an exception.
      if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
      try {
        return parquet::read_candles(path);
      } catch (const std::exception&) {
      }
      // Files without a volume column still give true opens.
      try {
        return parquet::read_price_candles(path);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
  }
  if (!deps_.options_client) {
    // Each call makes a new client, so every options scan and expiry listing has its own.
    deps_.options_client = [] { return std::make_shared<const BybitClient>(); };
  }
  if (!deps_.detect) {
    deps_.detect = [](const ScanInput& in) { return scan_symbol(in); };
  }
  if (!deps_.clock) deps_.clock = [] { return now_ms(); };
}

std::vector<std::optional<double>> ScannerService::file_values(const std::string& coin, const market::BarSeries& bars,
                                                               bool volumes) const {
  // An empty result means no file values at all; bucket_volumes then rejects it for its size, and
  // every bar counts as unknown.
  std::vector<std::optional<double>> out;
  std::optional<parquet::Candles> file;
  try {
    file = deps_.candle_file(coin);
  } catch (const std::exception&) {
    // The file only improves what is drawn or graded; without it the scan goes on.
  }
  if (!file || file->t.empty()) return out;
  const std::vector<double>& col = volumes ? file->v : file->o;
  // A column whose length differs from the times yields nothing rather than misaligned values.
  if (col.size() != file->t.size()) return out;
  std::map<std::int64_t, double> by_time;
  for (std::size_t i = 0; i < file->t.size(); ++i) {
    // Non-finite values are dropped, so their bars read as unknown; a repeated time keeps the last
    // value.
    if (std::isfinite(col[i])) by_time[file->t[i]] = col[i];
  }
  out.reserve(bars.size());
  // Matches on exact bar open time; a bar with no file row at that time gets nullopt.
  for (std::int64_t t : bars.t) {
    auto it = by_time.find(t);
    out.push_back(it == by_time.end() ? std::nullopt : std::optional<double>(it->second));
  }
  return out;
}

std::vector<Json> ScannerService::list_ict_structures(bool active_only, double min_strength,
                                                      const std::optional<std::string>& symbol,
                                                      std::int64_t limit) const {
  return repo::list_ict_structures(active_only, min_strength, symbol, limit, deps_.clock());
}

std::optional<Json> ScannerService::get_ict_structure(const std::string& structure_id) const {
  return repo::get_ict_structure(structure_id, deps_.clock());
}

Json ScannerService::scan_ict(const FeedSnapshot& feed, const std::optional<std::string>& symbol) const {
  std::vector<std::string> targets;
  if (symbol) {
    // A given symbol is scanned even when it is not in DEFAULT_ICT_SYMBOLS, provided the feed
    // carries it.
    targets.push_back(upper(*symbol));
  } else {
    targets.assign(DEFAULT_ICT_SYMBOLS.begin(), DEFAULT_ICT_SYMBOLS.end());
  }
  const std::int64_t now = deps_.clock();
  std::vector<IctStructure> found;
  for (const std::string& coin : targets) {
    const std::string feed_symbol = SYMBOL_TO_FEED(coin);
    const FeedSymbolState* live = feed.find(feed_symbol);
    if (!live) continue;
    market::BarSeries bars;
    // Live bars are used only when there are at least kScanMinBars; otherwise the coin is scanned
    // on kScanHistoryDays of stored 5m history ending now.
    if (live->bars.size() >= kScanMinBars) {
      bars = live->bars;
      // Keeps the newest kScanMaxBars bars, trimming high, low, close and time by the same count
      // so their indices stay aligned.
      if (bars.size() > kScanMaxBars) {
        const auto cut = static_cast<std::ptrdiff_t>(bars.size() - kScanMaxBars);
        bars.h.erase(bars.h.begin(), bars.h.begin() + cut);
        bars.l.erase(bars.l.begin(), bars.l.begin() + cut);
        bars.c.erase(bars.c.begin(), bars.c.begin() + cut);
        bars.t.erase(bars.t.begin(), bars.t.begin() + cut);
      }
    } else {
      try {
        bars = deps_.history_5m(feed_symbol, now - kScanHistoryDays * MS_PER_DAY, now);
      } catch (const std::exception&) {
        continue;  // no bars for this target; the others are still scanned
      }
    }
    // One 5m volume lookup serves all three timeframes; bucket_volumes sums it per timeframe and
    // yields no volumes if any bar is unknown.
    const std::vector<std::optional<double>> vol5 = file_values(coin, bars, true);
    auto run = [&](const market::BarSeries& b, const std::string& tf, std::vector<double> volumes) {
      ScanInput in;
      in.coin = coin;
      in.timeframe = tf;
      in.highs = b.h;
      in.lows = b.l;
      in.closes = b.c;
      in.times = b.t;
      in.volumes = volumes;
      // current_price is always the live mid, also when the bars come from history.
      in.current_price = live->mid;
      in.min_score = kScanMinScore;
      for (IctStructure& s : deps_.detect(in)) found.push_back(std::move(s));
    };
    // The 5m run happens whatever the bar count; 300000 ms is one 5m bar, so each bar is its own
    // bucket.
    run(bars, "5m", bucket_volumes(bars, vol5, 300'000, bars.size()));
    if (bars.size() >= kScanMinBars) {
      const market::BarSeries b15 = aggregate_5m_to_tf(bars, "15m");
      run(b15, "15m", bucket_volumes(bars, vol5, timeframe_ms("15m"), b15.size()));
    }
    // 1h needs kScanMinBars1h bars, so a shorter series yields only the 5m and, with enough bars,
    // the 15m runs.
    if (bars.size() >= kScanMinBars1h) {
      const market::BarSeries b1h = aggregate_5m_to_tf(bars, "1h");
      run(b1h, "1h", bucket_volumes(bars, vol5, timeframe_ms("1h"), b1h.size()));
    }
  }
  // Stable, so equal scores keep the coin and timeframe order of detection.
  std::stable_sort(found.begin(), found.end(),
                   [](const IctStructure& a, const IctStructure& b) { return a.score > b.score; });
  // Both stamps are set to now; the repository still keeps the stored created_at of structures it
  // has seen before.
  for (IctStructure& s : found) s.created_at = s.updated_at = now;
  std::int64_t saved = 0;
  // Nothing found means no save, and so no age sweep on this scan.
  if (!found.empty()) saved = repo::save_ict_structures(found, now);
  // "scanned" counts the requested targets, including those skipped for lacking a feed entry or
  // history.
  return Json{{"scanned", static_cast<std::int64_t>(targets.size())},
              {"structures_found", static_cast<std::int64_t>(found.size())},
              {"saved", saved}};
}

std::optional<Json> ScannerService::get_ict_chart(const std::string& structure_id) const {
  const std::optional<Json> s = get_ict_structure(structure_id);
  if (!s) return std::nullopt;
  // A missing, non-string or empty field takes the fallback.
  auto text = [&s](const char* key, const char* fallback) {
    auto it = s->find(key);
    return it != s->end() && it->is_string() && !it->get<std::string>().empty() ? it->get<std::string>()
                                                                                 : std::string(fallback);
  };
  const std::string coin = text("symbol", "BTC");
  const std::string timeframe = text("timeframe", "5m");
  const std::int64_t now = deps_.clock();
  market::BarSeries bars;
  try {
    // The chart always reads 5m history, whatever the structure's timeframe; chart_candles gets
    // the timeframe and the file's opens.
    bars = deps_.history_5m(SYMBOL_TO_FEED(coin), now - kChartHistoryDays * MS_PER_DAY, now);
  } catch (const std::exception& e) {
    // Any history failure becomes ScannerDataError with the same message.
    throw ScannerDataError(e.what());
  }
  const std::vector<ChartCandle> candles = chart_candles(bars, file_values(coin, bars, false), timeframe);
  return build_chart_data(*s, candles);
}

Json ScannerService::ict_status(const FeedSnapshot& feed) const {
  Json out = Json::array();
  for (const FeedSymbolState& st : feed.symbols) {
    const std::string coin = coin_of_feed_symbol(st.symbol);
    double change = 0.0;
    const std::vector<double>& closes = st.bars.c;
    // Needs more than kBarsPerDay closes and a mid. Example: a mid of 105 against a close of 100
    // one day back gives 5.0. A zero old close leaves the change at 0.
    if (closes.size() > kBarsPerDay && st.mid) {
      const double then = closes[closes.size() - 1 - kBarsPerDay];
      if (then != 0.0) change = (*st.mid - then) / then * 100.0;
    }
    // Counts active structures of any score, at most kStatusStructLimit, so the count stops at
    // that cap.
    const std::int64_t count = static_cast<std::int64_t>(
        repo::list_ict_structures(true, 0.0, coin, kStatusStructLimit, deps_.clock()).size());
    out.push_back(Json{{"symbol", coin},
                       {"price", st.mid ? Json(pyfmt::round(*st.mid, 2)) : Json(nullptr)},
                       {"funding", st.funding ? Json(*st.funding) : Json(nullptr)},
                       {"change_24h_pct", pyfmt::round(change, 2)},
                       {"struct_count", count}});
  }
  return out;
}

Json ScannerService::options_status() const {
  Json out = Json::object();
  for (const char* c : {"BTC", "ETH"}) {
    std::optional<Json> stored = repo::get_options_status(c);
    // A never-scanned currency shows the zeroed placeholder instead of null.
    out[c] = stored ? *stored : empty_option_status(c);
  }
  return out;
}

std::vector<Json> ScannerService::list_options_alerts(const std::optional<std::string>& severity,
                                                      const std::optional<std::string>& currency,
                                                      std::int64_t limit) const {
  return repo::list_options_alerts(severity, currency, limit);
}

Json ScannerService::scan_options() const {
  // scan_both reads each previous status before this call saves the new ones, so the skew shift
  // compares with the last stored scan.
  OptionsScanner scanner(deps_.options_client(), [](const std::string& c) { return repo::get_options_status(c); },
                         deps_.clock);
  OptionsScanResult result = scanner.scan_both();
  // Alerts are saved only when there are some, while both statuses are saved on every completed
  // scan; if scan_both throws, nothing is written.
  const std::int64_t saved = result.alerts.empty() ? 0 : repo::save_options_alerts(result.alerts);
  repo::save_options_status("BTC", result.btc_status);
  repo::save_options_status("ETH", result.eth_status);
  return Json{{"alerts_found", static_cast<std::int64_t>(result.alerts.size())},
              {"saved", saved},
              {"btc_status", result.btc_status},
              {"eth_status", result.eth_status}};
}

Json ScannerService::options_expiries(const std::string& currency) const {
  const std::shared_ptr<const BybitClient> client = deps_.options_client();
  // Sorted by the expiry string, and emplace keeps the first label seen, so each expiry appears
  // once.
  std::map<std::string, std::string> seen;  // expiry -> label; sorted by expiry
  for (const Json& inst : client->get_instruments(currency, "option", false)) {
    auto name = inst.find("instrument_name");
    const std::string text = name != inst.end() && name->is_string() ? name->get<std::string>() : std::string();
    auto parsed = parse_instrument(text);
    // Instruments whose name is missing or does not parse are skipped.
    if (!parsed) continue;
    seen.emplace(parsed->expiry, parsed->expiry_label);
  }
  Json out = Json::array();
  for (const auto& [expiry, label] : seen) out.push_back(Json{{"expiry", expiry}, {"label", label}});
  return out;
}

Json ScannerService::empty_option_status(const std::string& currency) {
  // Every figure is zero and the expiries list is empty; a scanned_at of 0 marks that no scan has
  // been stored.
  return Json{{"currency", currency}, {"total_oi", 0},      {"iv_mean", 0},      {"iv_max", 0},
              {"iv_min", 0},          {"iv_std", 0},        {"put_call_ratio", 0}, {"avg_call_iv", 0},
              {"avg_put_iv", 0},      {"skew_ratio", 0},    {"expiries", Json::array()},
              {"alert_count", 0},     {"scanned_at", 0}};
}

}  // namespace orvex::scanner
