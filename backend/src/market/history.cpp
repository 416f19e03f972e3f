#include "market/history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/pyfmt.hpp"
#include "market/symbols.hpp"

namespace orvex::market {
namespace {

namespace fs = std::filesystem;

std::string upper(std::string s) {
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

void serve_wait(const HistoryOptions& options, double seconds) {
  if (options.sleep) {
    options.sleep(seconds);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

std::int64_t clock_ms(const HistoryOptions& options) { return options.now ? options.now() : now_ms(); }

// Read-merge-write of one cache file is serialised within the process, so
// two fetches of the same file cannot drop each other's rows. Striped by
// path hash; a call holds at most one stripe.
std::mutex& cache_file_mutex(const fs::path& path) {
  static std::array<std::mutex, 16> stripes;
  return stripes[std::hash<std::string>{}(path.lexically_normal().string()) % stripes.size()];
}

// Stable sort by `t`, keeping the first row of each repeated t (in the
// order given); `cols` are permuted alongside. Already ordered input
// (strictly increasing t) costs one scan.
void sort_unique_first(std::vector<std::int64_t>& t, std::initializer_list<std::vector<double>*> cols) {
  const std::size_t n = t.size();
  if (std::adjacent_find(t.begin(), t.end(), std::greater_equal<>()) == t.end()) return;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&t](std::size_t a, std::size_t b) { return t[a] < t[b]; });
  std::vector<std::size_t> keep;
  keep.reserve(n);
  for (std::size_t i : order)
    if (keep.empty() || t[keep.back()] != t[i]) keep.push_back(i);
  std::vector<std::int64_t> nt(keep.size());
  for (std::size_t k = 0; k < keep.size(); ++k) nt[k] = t[keep[k]];
  t = std::move(nt);
  for (std::vector<double>* col : cols) {
    std::vector<double> nc(keep.size());
    for (std::size_t k = 0; k < keep.size(); ++k) nc[k] = (*col)[keep[k]];
    *col = std::move(nc);
  }
}

void sort_unique_first(parquet::Candles& c) { sort_unique_first(c.t, {&c.o, &c.h, &c.l, &c.c, &c.v}); }
void sort_unique_first(FundingSeries& f) { sort_unique_first(f.t, {&f.r}); }

template <typename T>
void append(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Python int()/float() of a JSON value that exchanges send either as a
// number or as its text.
std::optional<std::int64_t> json_int(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    return std::nullopt;
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    std::int64_t out = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc() && ptr == s.data() + s.size()) return out;
  }
  return std::nullopt;
}

std::optional<double> json_double(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return pyfmt::parse_float(v.get_ref<const std::string&>());
  return std::nullopt;
}

std::string klines_url() {
  std::string base = env::get_or("BINANCE_FAPI_URL", std::string(kDefaultBinanceFapiUrl));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(kBinanceKlinesPath);
}

// Retry-After in (possibly fractional) seconds; nullopt when absent or not a
// usable number, so the caller falls back to its back-off.
std::optional<double> retry_after_seconds(const net::HttpResponse& resp) {
  auto text = resp.header("Retry-After");
  if (!text) return std::nullopt;
  auto secs = pyfmt::parse_float(*text);
  if (!secs || !std::isfinite(*secs) || *secs < 0) return std::nullopt;
  return secs;
}

// One klines page, retried while Binance rate-limits us.
net::HttpResponse get_klines_page(const std::string& url, const net::QueryParams& query, const std::string& bsym,
                                  std::string_view interval, const HistoryOptions& options) {
  for (int attempt = 0;; ++attempt) {
    net::HttpResponse resp = net::http_get(url, query, options.http);
    if (resp.status == 429 || resp.status == 418) {
      const std::optional<double> asked = retry_after_seconds(resp);
      if (asked && *asked > kBinanceMaxRetryAfterS)
        throw HistoryError(fmt::format("Binance {} {} 限频要求等待 {} 秒，超过上限 {} 秒，放弃获取", bsym, interval,
                                       pyfmt::repr(*asked), pyfmt::repr(kBinanceMaxRetryAfterS)));
      const double backoff = std::min(std::ldexp(1.0, attempt), kBinanceMaxBackoffS);
      serve_wait(options, asked.value_or(backoff));
      if (attempt + 1 >= kBinanceMaxRetries)
        throw HistoryError(
            fmt::format("Binance {} {} 限频重试 {} 次仍失败", bsym, interval, kBinanceMaxRetries));
      continue;
    }
    net::raise_for_status(resp);
    return resp;
  }
}

// Appends the rows of one page; returns the open time of its last row.
std::int64_t append_kline_rows(const Json& page, parquet::Candles& out, const std::string& bsym,
                               std::string_view interval) {
  std::int64_t last = 0;
  for (const Json& row : page) {
    std::optional<std::int64_t> t;
    std::array<std::optional<double>, 5> px;
    if (row.is_array() && row.size() >= 6) {
      t = json_int(row[0]);
      for (std::size_t k = 0; k < px.size(); ++k) px[k] = json_double(row[k + 1]);
    }
    if (!t || !std::all_of(px.begin(), px.end(), [](const auto& x) { return x.has_value(); }))
      throw HistoryError(fmt::format("Binance {} {} 返回了无法解析的 K 线: {}", bsym, interval,
                                     dump_json(row).substr(0, 200)));
    out.t.push_back(*t);
    out.o.push_back(*px[0]);
    out.h.push_back(*px[1]);
    out.l.push_back(*px[2]);
    out.c.push_back(*px[3]);
    out.v.push_back(*px[4]);
    last = *t;
  }
  return last;
}

FundingSeries read_funding(const fs::path& path) {
  parquet::Table table = parquet::read_table(path, {"t", "r"});
  const parquet::Column& t = table.column("t");
  const parquet::Column& r = table.column("r");
  if (t.null_count() > 0 || r.null_count() > 0)
    throw parquet::ParquetError(fmt::format("{}: funding columns hold nulls", path.string()));
  FundingSeries out;
  out.t = table.int64("t");
  out.r = table.doubles("r");
  return out;
}

void write_funding(const fs::path& path, const FundingSeries& f) {
  parquet::Table table;
  table.add(parquet::Column::of_int64("t", f.t));
  table.add(parquet::Column::of_double("r", f.r));
  parquet::write_table(path, table);
}

// [first, last) positions of the sorted `t` within [lo, hi].
std::pair<std::size_t, std::size_t> range_of(const std::vector<std::int64_t>& t, std::int64_t lo,
                                             std::int64_t hi) {
  auto a = std::lower_bound(t.begin(), t.end(), lo);
  auto b = std::upper_bound(a, t.end(), hi);
  return {static_cast<std::size_t>(a - t.begin()), static_cast<std::size_t>(b - t.begin())};
}

// The rows of a klines fetch and, when paging ended before the range was
// done, why.
struct KlinePages {
  parquet::Candles rows;
  std::string stopped_early;
};

KlinePages fetch_kline_pages(std::string_view symbol, std::string_view interval, std::int64_t start_ms,
                             std::int64_t end_ms, const HistoryOptions& options) {
  const std::string bsym = binance_symbol(symbol);
  const std::int64_t end = end_ms != 0 ? end_ms : clock_ms(options);
  const std::int64_t step = interval_ms(interval);
  const std::string url = klines_url();

  KlinePages out;
  parquet::Candles& rows = out.rows;
  std::int64_t cursor = start_ms;
  for (int page_no = 1; cursor < end; ++page_no) {
    const net::QueryParams query = {
        {"symbol", bsym},
        {"interval", std::string(interval)},
        {"startTime", std::to_string(cursor)},
        {"endTime", std::to_string(end)},
        {"limit", std::to_string(kBinanceMaxLimit)},
    };
    net::HttpResponse resp = get_klines_page(url, query, bsym, interval, options);
    Json page = Json::parse(resp.body, nullptr, false);
    if (page.is_discarded() || !page.is_array()) {
      out.stopped_early = fmt::format("第 {} 页无法解析", page_no);
      break;
    }
    if (page.empty()) break;
    const std::int64_t last_open = append_kline_rows(page, rows, bsym, interval);
    if (page.size() < static_cast<std::size_t>(kBinanceMaxLimit)) break;
    const std::int64_t next = last_open + step;
    if (next <= cursor) {
      out.stopped_early = fmt::format("第 {} 页未向前推进", page_no);
      break;
    }
    cursor = next;
    if (cursor < end) serve_wait(options, kBinancePagePauseS);  // only between two requests
  }
  if (!out.stopped_early.empty()) logf("[feed] Binance {} {} 分页提前结束: {}", bsym, interval, out.stopped_early);
  if (rows.t.empty())
    throw HistoryError(fmt::format("Binance 未返回 {} {} 数据（{}~{}）", bsym, interval, start_ms, end));
  sort_unique_first(rows);
  return out;
}

// Drops candles that had not closed at `fetch_time`: stored, a forming
// candle would outlive every later fetch, since file rows win on merges.
void drop_unclosed(parquet::Candles& c, std::int64_t step, std::int64_t fetch_time) {
  std::size_t n = c.t.size();
  while (n > 0 && c.t[n - 1] > fetch_time - step) --n;  // sorted: only a tail can be open
  for (auto* col : {&c.o, &c.h, &c.l, &c.c, &c.v}) col->resize(n);
  c.t.resize(n);
}

}  // namespace

std::int64_t interval_ms(std::string_view interval) {
  static constexpr std::array<std::pair<std::string_view, std::int64_t>, 7> kIntervals = {{
      {"1m", 60'000},
      {"5m", 300'000},
      {"15m", 900'000},
      {"30m", 1'800'000},
      {"1h", 3'600'000},
      {"4h", 14'400'000},
      {"1d", 86'400'000},
  }};
  for (const auto& [name, ms] : kIntervals)
    if (name == interval) return ms;
  return 300'000;
}

std::string binance_symbol(std::string_view symbol) { return upper(coin_of(symbol)) + "USDT"; }

fs::path klines_cache_path(const fs::path& data_dir, std::string_view symbol, std::string_view interval) {
  std::string base = upper(coin_of(symbol));
  check_file_name_part(base, "coin");
  check_file_name_part(interval, "interval");
  return data_dir / fmt::format("{}_{}_bt.parquet", base, interval);
}

fs::path funding_cache_path(const fs::path& data_dir, std::string_view symbol) {
  std::string coin = coin_of(symbol);
  check_file_name_part(coin, "coin");
  return data_dir / fmt::format("{}_funding.parquet", coin);
}

parquet::Candles fetch_binance_klines(std::string_view symbol, std::string_view interval, std::int64_t start_ms,
                                      std::int64_t end_ms, const HistoryOptions& options) {
  return fetch_kline_pages(symbol, interval, start_ms, end_ms, options).rows;
}

BarSeries history_klines(const fs::path& data_dir, std::string_view symbol, std::string_view interval,
                         std::int64_t start_ms, std::int64_t end_ms, bool force_reload,
                         const HistoryOptions& options) {
  const fs::path path = klines_cache_path(data_dir, symbol, interval);
  fs::create_directories(data_dir);
  const std::int64_t fetch_time = clock_ms(options);
  const std::int64_t end = end_ms != 0 ? end_ms : fetch_time;
  const std::int64_t step = interval_ms(interval);
  // Rows reaching this open time reach the end of the range: one interval
  // short of the end, or of the newest candle that has closed by now.
  const std::int64_t newest_needed = std::min(end, fetch_time - step) - step;

  std::optional<parquet::Candles> table;
  if (!force_reload && fs::exists(path)) {
    parquet::Candles file = parquet::read_candles(path);
    if (!file.t.empty()) {
      auto [lo, hi] = std::minmax_element(file.t.begin(), file.t.end());
      if (*lo <= start_ms && *hi >= newest_needed) table = std::move(file);
    }
  }
  if (!table) {
    // The whole range, not only the missing part: a gap inside the file
    // would otherwise never be filled.
    KlinePages fetched = fetch_kline_pages(symbol, interval, start_ms, end, options);
    drop_unclosed(fetched.rows, step, fetch_time);
    // Rows that stop short must not make the file look as if it covered the
    // range (merged with later rows already there, they would hide the gap).
    const bool complete =
        fetched.stopped_early.empty() && !fetched.rows.t.empty() && fetched.rows.t.back() >= newest_needed;
    if (!complete) {
      const std::string newest = fetched.rows.t.empty() ? "无" : std::to_string(fetched.rows.t.back());
      logf("[feed] Binance {} {} 历史不完整（{}~{}，最新 K 线 {}），不写入缓存", binance_symbol(symbol), interval,
           start_ms, end, newest);
    }
    std::lock_guard lock(cache_file_mutex(path));
    parquet::Candles merged;
    if (fs::exists(path)) {
      // Re-read under the lock: another thread may have rewritten the file
      // while this one was fetching.
      merged = parquet::read_candles(path);
      append(merged.t, fetched.rows.t);
      append(merged.o, fetched.rows.o);
      append(merged.h, fetched.rows.h);
      append(merged.l, fetched.rows.l);
      append(merged.c, fetched.rows.c);
      append(merged.v, fetched.rows.v);
      sort_unique_first(merged);
    } else {
      merged = std::move(fetched.rows);
    }
    if (complete) parquet::write_candles(path, merged);
    table = std::move(merged);
  }
  sort_unique_first(*table);  // a file from elsewhere may break the invariant; no-op otherwise

  auto [first, last] = range_of(table->t, start_ms, end);
  const std::size_t n = last - first;
  if (n < 2) throw HistoryError(fmt::format("范围内数据不足（{} bar）：{}~{}", n, start_ms, end));
  BarSeries out;
  out.h.assign(table->h.begin() + first, table->h.begin() + last);
  out.l.assign(table->l.begin() + first, table->l.begin() + last);
  out.c.assign(table->c.begin() + first, table->c.begin() + last);
  out.t.assign(table->t.begin() + first, table->t.begin() + last);
  return out;
}

HlCandlePages fetch_hl_candles(const std::string& info_url, std::string_view coin, std::int64_t start_ms,
                               std::int64_t now_ms, std::size_t max_candles, const net::HttpOptions& http) {
  HlCandlePages out;
  parquet::Candles& rows = out.rows;
  const std::int64_t newest_closed = now_ms - k5mMs;  // open times up to this have closed
  std::int64_t cursor = start_ms;
  try {
    while (cursor <= newest_closed) {
      if (out.requests >= kHlCandleMaxPages) {
        out.error = fmt::format("已请求 {} 页，仍未到达最新 K 线", out.requests);
        break;
      }
      const Json req = {{"coin", std::string(coin)}, {"interval", "5m"}, {"startTime", cursor}, {"endTime", now_ms}};
      const Json body = {{"type", "candleSnapshot"}, {"req", req}};
      ++out.requests;
      net::HttpResponse resp = net::http_post_json(info_url, body, http);
      net::raise_for_status(resp);
      Json page = Json::parse(resp.body, nullptr, false);
      if (page.is_discarded() || !page.is_array()) {
        out.error = fmt::format("第 {} 页无法解析", out.requests);
        break;
      }
      if (page.empty()) break;
      std::int64_t newest = std::numeric_limits<std::int64_t>::min();
      for (const Json& entry : page) {
        std::optional<std::int64_t> t;
        std::array<std::optional<double>, 4> px;  // o, h, l, c
        std::optional<double> v;
        if (entry.is_object()) {
          if (auto it = entry.find("t"); it != entry.end()) t = json_int(*it);
          static constexpr std::array<const char*, 4> kPrices = {"o", "h", "l", "c"};
          for (std::size_t k = 0; k < kPrices.size(); ++k)
            if (auto it = entry.find(kPrices[k]); it != entry.end()) px[k] = json_double(*it);
          if (auto it = entry.find("v"); it != entry.end()) v = json_double(*it);
        }
        const bool prices_ok = std::all_of(px.begin(), px.end(), [](const auto& x) {
          return x.has_value() && std::isfinite(*x) && *x > 0.0;
        });
        if (!t || !prices_ok || *px[2] > *px[1]) {
          ++out.skipped;
          continue;
        }
        newest = std::max(newest, *t);
        // The candle still forming, and anything outside the range asked for.
        if (*t < start_ms || *t > newest_closed) continue;
        rows.t.push_back(*t);
        rows.o.push_back(*px[0]);
        rows.h.push_back(*px[1]);
        rows.l.push_back(*px[2]);
        rows.c.push_back(*px[3]);
        rows.v.push_back(v && std::isfinite(*v) ? *v : std::nan(""));
      }
      if (newest == std::numeric_limits<std::int64_t>::min()) break;  // nothing readable came back
      if (newest < cursor) {
        out.error = fmt::format("第 {} 页未向前推进", out.requests);
        break;
      }
      cursor = newest + k5mMs;
    }
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  sort_unique_first(rows);
  if (rows.t.size() > max_candles) {
    const auto drop = static_cast<std::ptrdiff_t>(rows.t.size() - max_candles);
    rows.t.erase(rows.t.begin(), rows.t.begin() + drop);
    for (auto* col : {&rows.o, &rows.h, &rows.l, &rows.c, &rows.v}) col->erase(col->begin(), col->begin() + drop);
  }
  return out;
}

BarSeries history_5m(const fs::path& data_dir, std::string_view symbol, std::int64_t start_ms, std::int64_t end_ms,
                     bool force_reload, const HistoryOptions& options) {
  return history_klines(data_dir, symbol, "5m", start_ms, end_ms, force_reload, options);
}

FundingSeries history_funding(const fs::path& data_dir, std::string_view symbol, std::int64_t start_ms,
                              std::int64_t end_ms, bool force_reload, const HistoryOptions& options) {
  const fs::path path = funding_cache_path(data_dir, symbol);
  fs::create_directories(data_dir);
  const std::int64_t fetch_time = clock_ms(options);
  const std::int64_t end = end_ms != 0 ? end_ms : fetch_time;
  // Rows reaching this time reach the end of the range (or now, when the end
  // lies ahead): funding is settled every hour.
  const std::int64_t newest_needed = std::min(end, fetch_time) - kHlFundingIntervalMs;

  auto cut = [start_ms, end](FundingSeries all) {
    sort_unique_first(all);
    auto [first, last] = range_of(all.t, start_ms, end);
    FundingSeries out;
    out.t.assign(all.t.begin() + first, all.t.begin() + last);
    out.r.assign(all.r.begin() + first, all.r.begin() + last);
    return out;
  };

  if (!force_reload && fs::exists(path)) {
    FundingSeries file = read_funding(path);
    if (!file.t.empty()) {
      auto [lo, hi] = std::minmax_element(file.t.begin(), file.t.end());
      if (*lo <= start_ms && *hi >= newest_needed) return cut(std::move(file));
    }
  }

  // Forward from the start: each reply holds the oldest entries from its
  // startTime, at most kHlFundingPageLimit of them.
  const std::string coin = coin_of(symbol);
  const std::string url = env::get_or("HL_INFO_URL", std::string(kDefaultHlInfoUrl));
  FundingSeries rows;
  std::string stopped_early;
  std::int64_t cursor = start_ms;
  for (int page_no = 1;; ++page_no) {
    const Json body = {{"type", "fundingHistory"}, {"coin", coin}, {"startTime", cursor}, {"endTime", end}};
    net::HttpResponse resp = net::http_post_json(url, body, options.http);
    net::raise_for_status(resp);
    Json page = Json::parse(resp.body, nullptr, false);
    if (page.is_discarded() || !page.is_array()) {
      stopped_early = fmt::format("第 {} 页无法解析", page_no);
      break;
    }
    if (page.empty()) break;
    std::int64_t newest = std::numeric_limits<std::int64_t>::min();
    for (const Json& entry : page) {
      std::optional<std::int64_t> t;
      std::optional<double> r;
      if (entry.is_object()) {
        if (auto it = entry.find("time"); it != entry.end()) t = json_int(*it);
        if (auto it = entry.find("fundingRate"); it != entry.end()) r = json_double(*it);
      }
      if (!t || !r)
        throw HistoryError(
            fmt::format("HL API 返回了无法解析的 {} 资金费率: {}", coin, dump_json(entry).substr(0, 200)));
      newest = std::max(newest, *t);
      rows.t.push_back(*t);
      rows.r.push_back(*r);
    }
    if (page.size() < kHlFundingPageLimit) break;  // the rest of the window came back
    if (newest >= end) break;
    if (newest < cursor) {
      stopped_early = fmt::format("第 {} 页未向前推进", page_no);
      break;
    }
    cursor = newest + 1;
  }
  if (!stopped_early.empty()) logf("[feed] HL {} 资金费率分页提前结束: {}", coin, stopped_early);
  if (rows.t.empty())
    throw HistoryError(fmt::format("HL API 未返回 {} 资金费率历史（{}~{}）", coin, start_ms, end));
  sort_unique_first(rows);
  // Rows that stop short must not make the file look as if it covered the
  // range.
  const bool complete = stopped_early.empty() && rows.t.back() >= newest_needed;
  if (!complete)
    logf("[feed] HL {} 资金费率历史不完整（{}~{}，最新 {}），不写入缓存", coin, start_ms, end, rows.t.back());

  std::lock_guard lock(cache_file_mutex(path));
  FundingSeries merged;
  if (fs::exists(path)) {
    merged = read_funding(path);
    append(merged.t, rows.t);
    append(merged.r, rows.r);
    sort_unique_first(merged);
  } else {
    merged = std::move(rows);
  }
  if (complete) write_funding(path, merged);
  return cut(std::move(merged));
}

}  // namespace orvex::market
