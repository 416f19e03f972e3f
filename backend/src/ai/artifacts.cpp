#include "ai/artifacts.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "ai/candle_source.hpp"
#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/pyfmt.hpp"
#include "parquet/candles.hpp"
#include "strategy/structure.hpp"

namespace orvex::ai {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "art_";
constexpr std::string_view kSuffix = ".json";
constexpr std::string_view kCandlestick = "candlestick";
// An envelope of a thousand candles is well under a megabyte; anything far
// larger is not a chart and is not read into memory.
constexpr std::uintmax_t kMaxEnvelopeBytes = 16u << 20;
constexpr std::int64_t kMinRows = 10;
constexpr std::int64_t kMaxRows = 1000;
constexpr std::size_t kSweepLookback = 10;
constexpr std::size_t kMaxMarkers = 12;
constexpr std::size_t kMaxLevels = 3;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An integer field; an integral double (as some writers send epoch
// milliseconds) counts too.
std::optional<std::int64_t> as_int(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e15) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> as_number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Reads `key` of `obj` through `find` (never inserting); nullptr when
// absent or null.
const Json* field(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Checks the chart part; the canonical spec or the reason it is not one.
std::optional<Json> check_spec(const Json* spec, std::string& error) {
  if (spec == nullptr || !spec->is_object()) {
    error = "spec 不是对象";
    return std::nullopt;
  }
  const Json* candles = field(*spec, "candles");
  if (candles == nullptr || !candles->is_array()) {
    error = "spec.candles 不是列表";
    return std::nullopt;
  }
  Json out = Json::object();
  out["candles"] = Json::array();
  for (const Json& k : *candles) {
    if (!k.is_object()) {
      error = "spec.candles 含非对象项";
      return std::nullopt;
    }
    const Json* t = field(k, "t");
    std::optional<std::int64_t> ti = t ? as_int(*t) : std::nullopt;
    Json row = Json::object();
    if (!ti) {
      error = "spec.candles 的 t 不是整数";
      return std::nullopt;
    }
    row["t"] = *ti;
    for (const char* key : {"o", "h", "l", "c"}) {
      const Json* v = field(k, key);
      const std::optional<double> d = v ? as_number(*v) : std::nullopt;
      if (!d) {
        error = std::string("spec.candles 的 ") + key + " 不是数值";
        return std::nullopt;
      }
      row[key] = *d;
    }
    out["candles"].push_back(std::move(row));
  }

  const Json* markers = field(*spec, "markers");
  if (markers == nullptr) {
    out["markers"] = nullptr;
  } else if (!markers->is_array()) {
    error = "spec.markers 不是列表";
    return std::nullopt;
  } else {
    out["markers"] = Json::array();
    for (const Json& m : *markers) {
      const Json* t = m.is_object() ? field(m, "t") : nullptr;
      const Json* price = m.is_object() ? field(m, "price") : nullptr;
      const Json* text = m.is_object() ? field(m, "text") : nullptr;
      const Json* color = m.is_object() ? field(m, "color") : nullptr;
      const std::optional<std::int64_t> ti = t ? as_int(*t) : std::nullopt;
      const std::optional<double> p = price ? as_number(*price) : std::nullopt;
      if (!ti || !p || text == nullptr || !text->is_string() || color == nullptr || !color->is_string()) {
        error = "spec.markers 含无效项";
        return std::nullopt;
      }
      out["markers"].push_back(Json{{"t", *ti}, {"price", *p}, {"text", *text}, {"color", *color}});
    }
  }

  const Json* levels = field(*spec, "levels");
  if (levels == nullptr) {
    out["levels"] = nullptr;
  } else if (!levels->is_array()) {
    error = "spec.levels 不是列表";
    return std::nullopt;
  } else {
    out["levels"] = Json::array();
    for (const Json& l : *levels) {
      const Json* price = l.is_object() ? field(l, "price") : nullptr;
      const Json* title = l.is_object() ? field(l, "title") : nullptr;
      const Json* color = l.is_object() ? field(l, "color") : nullptr;
      const std::optional<double> p = price ? as_number(*price) : std::nullopt;
      if (!p || title == nullptr || !title->is_string() || color == nullptr || !color->is_string()) {
        error = "spec.levels 含无效项";
        return std::nullopt;
      }
      out["levels"].push_back(Json{{"price", *p}, {"title", *title}, {"color", *color}});
    }
  }
  return out;
}

// Optional text field: absent or null gives `fallback`; another type fails.
bool text_or(const Json& j, const char* key, const Json& fallback, Json& out, std::string& error) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out = fallback;
    return true;
  }
  if (!it->is_string()) {
    error = std::string(key) + " 不是文本";
    return false;
  }
  out = *it;
  return true;
}

fs::path file_of(const fs::path& dir, std::string_view id) {
  return dir / (std::string(id) + std::string(kSuffix));
}

}  // namespace

bool is_valid_artifact_id(std::string_view id) {
  if (id.size() <= kPrefix.size() || id.size() > kMaxArtifactIdLength) return false;
  if (id.substr(0, kPrefix.size()) != kPrefix) return false;
  return std::all_of(id.begin() + static_cast<std::ptrdiff_t>(kPrefix.size()), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

EnvelopeCheck check_envelope(const Json& j, const std::string& file_id) {
  EnvelopeCheck r;
  if (!j.is_object()) {
    r.error = "不是 JSON 对象";
    return r;
  }
  if (const auto it = j.find("id"); it != j.end() && !it->is_null() && !it->is_string()) {
    r.error = "id 不是文本";
    return r;
  }
  Json title, kind, symbol, summary;
  if (!text_or(j, "title", Json(file_id), title, r.error) ||
      !text_or(j, "kind", Json(std::string(kCandlestick)), kind, r.error) ||
      !text_or(j, "symbol", Json(nullptr), symbol, r.error)) {
    return r;
  }
  // A missing summary reads as "", a null one stays null.
  if (const auto it = j.find("summary"); it == j.end()) {
    summary = "";
  } else if (it->is_null() || it->is_string()) {
    summary = *it;
  } else {
    r.error = "summary 不是文本";
    return r;
  }
  std::int64_t created_at = 0;
  if (const Json* c = field(j, "created_at")) {
    const std::optional<std::int64_t> v = as_int(*c);
    if (!v) {
      r.error = "created_at 不是整数";
      return r;
    }
    created_at = *v;
  }
  Json env = Json::object();
  env["id"] = file_id;
  env["title"] = std::move(title);
  env["kind"] = std::move(kind);
  env["symbol"] = std::move(symbol);
  env["created_at"] = created_at;
  env["summary"] = std::move(summary);
  r.meta = env;
  const auto spec_it = j.find("spec");
  std::optional<Json> spec = check_spec(spec_it == j.end() ? nullptr : &*spec_it, r.error);
  if (!spec) return r;
  env["spec"] = std::move(*spec);
  r.envelope = std::move(env);
  return r;
}

Json artifact_meta(const Json& envelope) {
  Json meta = Json::object();
  for (const char* key : {"id", "title", "kind", "symbol", "created_at", "summary"}) {
    const auto it = envelope.find(key);
    meta[key] = it == envelope.end() ? Json(nullptr) : *it;
  }
  return meta;
}

IctAnnotations ict_annotations(const std::vector<double>& highs, const std::vector<double>& lows,
                               const std::vector<double>& closes, const std::vector<std::int64_t>& times) {
  IctAnnotations out;
  const std::size_t n = std::min({highs.size(), lows.size(), closes.size(), times.size()});

  // Gaps: the arrow is the direction of the displacement that left the gap.
  const std::vector<strategy::Fvg> fvgs = strategy::find_fvgs(std::span(highs.data(), n), std::span(lows.data(), n),
                                                              std::span(closes.data(), n));
  out.gaps = fvgs.size();
  const std::size_t first_level = fvgs.size() > kMaxLevels ? fvgs.size() - kMaxLevels : 0;
  for (std::size_t i = first_level; i < fvgs.size(); ++i) {
    const bool up = fvgs[i].direction == strategy::Bias::kBullish;
    out.levels.push_back(Json{{"price", pyfmt::round((fvgs[i].low + fvgs[i].high) / 2.0, 2)},
                              {"title", up ? "FVG↑" : "FVG↓"},
                              {"color", up ? kUpColor : kDownColor}});
  }

  // Sweeps: a bar beyond the extreme of the ten before it whose next bar
  // closes back against the move.
  std::vector<Json> sweeps;
  for (std::size_t i = kSweepLookback; i + 1 < n; ++i) {
    const auto from = static_cast<std::ptrdiff_t>(i - kSweepLookback);
    const auto to = static_cast<std::ptrdiff_t>(i);
    const double prior_high = *std::max_element(highs.begin() + from, highs.begin() + to);
    const double prior_low = *std::min_element(lows.begin() + from, lows.begin() + to);
    if (highs[i] > prior_high && closes[i + 1] < closes[i]) {
      sweeps.push_back(
          Json{{"t", times[i]}, {"price", pyfmt::round(highs[i], 2)}, {"text", "扫高"}, {"color", kDownColor}});
    } else if (lows[i] < prior_low && closes[i + 1] > closes[i]) {
      sweeps.push_back(
          Json{{"t", times[i]}, {"price", pyfmt::round(lows[i], 2)}, {"text", "扫低"}, {"color", kUpColor}});
    }
  }
  out.sweeps = sweeps.size();
  const std::size_t first_marker = sweeps.size() > kMaxMarkers ? sweeps.size() - kMaxMarkers : 0;
  for (std::size_t i = first_marker; i < sweeps.size(); ++i) out.markers.push_back(std::move(sweeps[i]));
  return out;
}

ArtifactStore::ArtifactStore(fs::path data_dir) : data_dir_(std::move(data_dir)), dir_(data_dir_ / "artifacts") {}

std::vector<Json> ArtifactStore::list_artifacts() const {
  std::vector<Json> metas;
  std::error_code ec;
  if (!fs::is_directory(dir_, ec)) return metas;
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    logf("[artifacts] 无法读取目录 {}: {}", dir_.string(), ec.message());
    return metas;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() <= kPrefix.size() + kSuffix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0 ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      continue;
    }
    const std::string id = name.substr(0, name.size() - kSuffix.size());
    const EnvelopeCheck loaded = load(id);
    if (loaded.envelope) {
      metas.push_back(artifact_meta(*loaded.envelope));
    } else if (loaded.meta) {
      metas.push_back(std::move(*loaded.meta));
    } else {
      logf("[artifacts] 跳过无效文件 {}：{}", name, loaded.error);
    }
  }
  std::stable_sort(metas.begin(), metas.end(), [](const Json& a, const Json& b) {
    return a["created_at"].get<std::int64_t>() > b["created_at"].get<std::int64_t>();
  });
  return metas;
}

std::optional<Json> ArtifactStore::get_artifact(std::string_view artifact_id) const {
  return load(artifact_id).envelope;
}

EnvelopeCheck ArtifactStore::load(std::string_view artifact_id) const {
  EnvelopeCheck r;
  if (!is_valid_artifact_id(artifact_id)) {
    r.error = "文件名不是有效的 artifact id";
    return r;
  }
  const fs::path file = file_of(dir_, artifact_id);
  std::error_code ec;
  // Regular files only: a link could lead out of the directory.
  const fs::file_status st = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(st)) {
    r.error = fs::exists(st) ? "不是普通文件" : "不存在";
    return r;
  }
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec || size > kMaxEnvelopeBytes) {
    r.error = ec ? ec.message() : "文件过大";
    return r;
  }
  std::optional<std::string> text;
  try {
    text = read_file_if_exists(file);
  } catch (const std::exception& e) {
    r.error = e.what();
    return r;
  }
  if (!text) {
    r.error = "不存在";
    return r;
  }
  const Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded()) {
    r.error = "不是有效的 JSON";
    return r;
  }
  return check_envelope(j, std::string(artifact_id));
}

bool ArtifactStore::delete_artifact(std::string_view artifact_id) const {
  if (!is_valid_artifact_id(artifact_id)) return false;
  const fs::path file = file_of(dir_, artifact_id);
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(file, ec);
  if (ec || !(fs::is_regular_file(st) || fs::is_symlink(st))) return false;
  return fs::remove(file, ec) && !ec;
}

Json ArtifactStore::save_artifact(const Json& artifact) const {
  const auto id_it = artifact.find("id");
  if (id_it == artifact.end() || !id_it->is_string() || !is_valid_artifact_id(id_it->get<std::string>())) {
    throw std::invalid_argument("artifact id 无效");
  }
  const std::string id = id_it->get<std::string>();
  EnvelopeCheck checked = check_envelope(artifact, id);
  if (!checked.envelope) throw std::invalid_argument("artifact 无效：" + checked.error);
  fs::create_directories(dir_);
  const fs::path file = file_of(dir_, id);
  // The atomic replace follows a link; a link planted under this name must
  // not send the write outside the directory, so it is replaced itself.
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(file, ec))) fs::remove(file);
  replace_file_atomically(file, dump_json(*checked.envelope), 0644);
  return artifact_meta(*checked.envelope);
}

Json ArtifactStore::generate_candlestick(const CandlestickRequest& request) const {
  const std::string sym = upper(request.symbol);
  std::string coin;
  if (sym == "BTC" || sym == "BTC-PERP") {
    coin = "BTC";
  } else if (sym == "ETH" || sym == "ETH-PERP") {
    coin = "ETH";
  } else {
    throw ArtifactInputError("未知标的：" + request.symbol + "（支持 ['BTC', 'BTC-PERP', 'ETH', 'ETH-PERP']）");
  }
  const fs::path file = *candle_file_of(data_dir_, coin);
  if (!fs::exists(file)) throw ArtifactInputError("无历史数据：" + file.filename().string() + " 不存在");
  const parquet::Candles all = parquet::read_price_candles(file);

  const std::int64_t want = std::max(kMinRows, std::min(request.limit, kMaxRows));
  const std::size_t n = std::min(all.size(), static_cast<std::size_t>(want));
  if (n < 2) throw ArtifactInputError("数据不足");
  const std::size_t from = all.size() - n;
  const std::vector<std::int64_t> t(all.t.begin() + static_cast<std::ptrdiff_t>(from), all.t.end());
  const std::vector<double> o(all.o.begin() + static_cast<std::ptrdiff_t>(from), all.o.end());
  const std::vector<double> h(all.h.begin() + static_cast<std::ptrdiff_t>(from), all.h.end());
  const std::vector<double> l(all.l.begin() + static_cast<std::ptrdiff_t>(from), all.l.end());
  const std::vector<double> c(all.c.begin() + static_cast<std::ptrdiff_t>(from), all.c.end());

  Json candles = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    candles.push_back(Json{{"t", t[i]},
                           {"o", pyfmt::round(o[i], 2)},
                           {"h", pyfmt::round(h[i], 2)},
                           {"l", pyfmt::round(l[i], 2)},
                           {"c", pyfmt::round(c[i], 2)}});
  }
  const double change = c.front() == 0.0 ? 0.0 : (c.back() / c.front() - 1.0) * 100.0;
  const double high = *std::max_element(h.begin(), h.end());
  const double low = *std::min_element(l.begin(), l.end());
  std::string summary = std::to_string(n) + " 根 · 最新 " + pyfmt::grouped_fixed(c.back(), 2) + " · " +
                        (change >= 0.0 ? "+" : "") + pyfmt::fixed(change, 2) + "% · 高/低 " +
                        pyfmt::grouped_fixed(high, 0) + "/" + pyfmt::grouped_fixed(low, 0);

  Json spec = Json::object();
  spec["candles"] = std::move(candles);
  if (request.ict) {
    IctAnnotations ict = ict_annotations(h, l, c, t);
    spec["markers"] = std::move(ict.markers);
    spec["levels"] = std::move(ict.levels);
    summary += " · FVG " + std::to_string(ict.gaps) + " 个 · 扫荡 " + std::to_string(ict.sweeps) + " 次";
  }

  const std::string& short_name = coin;
  std::string title = request.title.value_or("");
  if (title.empty()) {
    title = short_name + " 5m · 最近" + std::to_string(n) + "根";
    if (request.ict) title += " · ICT";
  }

  std::lock_guard lock(generate_mutex_);
  std::int64_t ms = now_ms();
  std::string id = "art_" + std::to_string(ms) + "_" + lower(short_name);
  // A chart made in the same millisecond as another keeps both.
  std::error_code ec;
  while (fs::exists(fs::symlink_status(file_of(dir_, id), ec))) {
    ++ms;
    id = "art_" + std::to_string(ms) + "_" + lower(short_name);
  }
  Json envelope = Json::object();
  envelope["id"] = id;
  envelope["title"] = title;
  envelope["kind"] = kCandlestick;
  envelope["symbol"] = short_name;
  envelope["created_at"] = ms;
  envelope["summary"] = summary;
  envelope["spec"] = std::move(spec);
  return save_artifact(envelope);
}

}  // namespace orvex::ai
