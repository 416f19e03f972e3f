#include "scanner/ict_detector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/pyfmt.hpp"
#include "strategy/structure.hpp"

namespace orvex::scanner {

namespace {

using strategy::Bias;

constexpr double kSizeFullAtr = 1.0;          // a zone of one ATR is as big as it gets
constexpr double kSweepDepthFullAtr = 0.5;    // a run half an ATR past the level took the stops
constexpr double kDisplacementFullAtr = 2.5;  // a bar of 2.5 ATRs is a clear displacement
constexpr double kVolumeFullRatio = 2.0;      // twice the usual volume is a clear push

double clamp01(double x) {
  if (!std::isfinite(x)) return 0.0;
  return std::clamp(x, 0.0, 1.0);
}

struct Parts {
  double size = 0.0;
  double displacement = 0.0;
  std::optional<double> volume;
  double confluence = 0.0;
};

double strength(const Parts& p) {
  double sum = kWeightSize * p.size + kWeightDisplacement * p.displacement + kWeightConfluence * p.confluence;
  double weight = kWeightSize + kWeightDisplacement + kWeightConfluence;
  if (p.volume) {
    sum += kWeightVolume * *p.volume;
    weight += kWeightVolume;
  }
  return pyfmt::round(100.0 * sum / weight, 1);
}

class Detector {
 public:
  explicit Detector(const ScanInput& in) : in_(in) {
    n_ = std::min({in.highs.size(), in.lows.size(), in.closes.size(), in.times.size()});
    h_ = in.highs.first(n_);
    l_ = in.lows.first(n_);
    c_ = in.closes.first(n_);
    t_ = in.times.first(n_);
    if (in.volumes.size() >= n_) v_ = in.volumes.first(n_);
    tf_ms_ = timeframe_ms(in.timeframe);
    expiry_ = expiry_bars(in.timeframe);
  }

  std::vector<IctStructure> run() {
    std::vector<IctStructure> out;
    if (n_ < static_cast<std::size_t>(kDetectorAtrPeriod) + 3) return out;
    last_ = n_ - 1;
    tiers_ = strategy::detect_swing_tiers(h_, l_);
    fvgs_ = strategy::find_fvgs(h_, l_, c_);
    sweeps_ = strategy::find_sweeps(h_, l_, tiers_);
    shifts_ = strategy::find_mss(c_, tiers_);
    current_ = in_.current_price.value_or(c_[last_]);

    struct Found {
      std::size_t anchor;
      int order;
      IctStructure s;
    };
    std::vector<Found> found;
    auto keep = [&](std::size_t anchor, int order, std::optional<IctStructure> s) {
      if (s && s->score >= in_.min_score) found.push_back({anchor, order, std::move(*s)});
    };
    for (const auto& f : fvgs_) {
      if (in_window(f.idx)) keep(f.idx, 0, fvg(f));
    }
    for (const auto& sw : sweeps_) {
      if (in_window(sw.idx)) keep(sw.idx, 1, sweep(sw));
    }
    for (const auto& m : shifts_) {
      if (in_window(m.idx)) keep(m.idx, 2, shift(m));
    }
    for (const auto& sw : sweeps_) {
      const strategy::Fvg* gap = gap_after(sw);
      if (gap && in_window(gap->idx)) keep(gap->idx, 3, sweep_fvg(sw, *gap));
    }
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
      return a.anchor != b.anchor ? a.anchor < b.anchor : a.order < b.order;
    });
    for (Found& f : found) out.push_back(std::move(f.s));
    return out;
  }

 private:
  bool in_window(std::size_t anchor) const {
    return static_cast<std::int64_t>(last_ - std::min(anchor, last_)) <= 2 * expiry_;
  }

  double atr_at(std::size_t idx) const {
    return strategy::atr(h_.first(idx + 1), l_.first(idx + 1), c_.first(idx + 1), kDetectorAtrPeriod);
  }

  double range(std::size_t idx) const { return h_[idx] - l_[idx]; }

  // The bar's volume against the mean of the bars before it; none without
  // volumes or enough history.
  std::optional<double> volume_ratio(std::size_t idx) const {
    if (v_.empty() || idx < 5) return std::nullopt;
    const std::size_t from = idx > kVolumeLookback ? idx - kVolumeLookback : 0;
    double sum = 0.0;
    for (std::size_t i = from; i < idx; ++i) sum += v_[i];
    const double mean = sum / static_cast<double>(idx - from);
    if (!(mean > 0.0) || !std::isfinite(v_[idx])) return std::nullopt;
    return v_[idx] / mean;
  }

  std::optional<double> volume_part(std::size_t idx, std::vector<std::string>& reasons) const {
    auto ratio = volume_ratio(idx);
    if (!ratio) return std::nullopt;
    reasons.push_back("成交量 " + pyfmt::fixed(*ratio, 1) + " 倍均量");
    return clamp01((*ratio - 1.0) / (kVolumeFullRatio - 1.0));
  }

  // The first same-direction shift with from < idx <= to (and not after the last bar).
  const strategy::Mss* shift_between(Bias d, std::size_t from, std::size_t to) const {
    for (const auto& m : shifts_) {
      if (m.direction == d && m.idx > from && m.idx <= std::min(to, last_)) return &m;
    }
    return nullptr;
  }
  const strategy::Sweep* sweep_between(Bias d, std::size_t from, std::size_t to) const {
    const strategy::Sweep* best = nullptr;
    for (const auto& s : sweeps_) {
      if (s.direction == d && s.idx >= from && s.idx <= to) best = &s;
    }
    return best;
  }
  const strategy::Fvg* gap_after(const strategy::Sweep& sw) const {
    for (const auto& f : fvgs_) {
      if (f.direction == sw.direction && f.idx > sw.idx &&
          static_cast<std::int64_t>(f.idx - sw.idx) <= kComboBars && f.gap >= kMinGapAtr * atr_at(f.idx)) {
        return &f;
      }
    }
    return nullptr;
  }

  std::size_t back(std::size_t idx, std::int64_t bars) const {
    return idx > static_cast<std::size_t>(bars) ? idx - static_cast<std::size_t>(bars) : 0;
  }

  // How price treated a zone after `from`: whether it traded into it, how
  // deep (0..1 of its height), and whether a close went beyond `kill`.
  struct ZoneLife {
    bool touched = false;
    double depth = 0.0;
    bool killed = false;
  };
  ZoneLife follow(Bias d, double low, double high, double kill, std::size_t touch_from, std::size_t kill_from,
                  std::size_t until) const {
    ZoneLife life;
    const double height = high - low;
    for (std::size_t j = std::min(touch_from, kill_from); j <= until && j < n_; ++j) {
      if (j >= kill_from && (d == Bias::kBullish ? c_[j] < kill : c_[j] > kill)) {
        life.killed = true;
        break;
      }
      if (j < touch_from) continue;
      const double reach = d == Bias::kBullish ? high - l_[j] : h_[j] - low;
      if (reach >= 0.0) {
        life.touched = true;
        if (height > 0.0) life.depth = std::max(life.depth, std::min(1.0, reach / height));
      }
    }
    return life;
  }

  std::size_t until(std::size_t anchor, std::int64_t limit) const {
    return std::min(last_, anchor + static_cast<std::size_t>(limit));
  }
  bool aged(std::size_t anchor, std::int64_t limit) const {
    return static_cast<std::int64_t>(last_ - anchor) > limit;
  }

  IctStructure base(const char* type, Bias d, std::size_t anchor, std::string id_tail, std::int64_t limit) const {
    IctStructure s;
    s.symbol = in_.coin;
    s.timeframe = in_.timeframe;
    s.struct_type = type;
    s.direction = std::string(strategy::bias_name(d));
    s.id = fmt::format("{}-{}-{}-{}-{}", in_.coin, in_.timeframe, type, s.direction, id_tail);
    s.current_price = current_;
    s.created_at = s.updated_at = t_[last_] + tf_ms_;
    s.detail.bars_since = static_cast<std::int64_t>(last_ - anchor);
    s.detail.displacement_range = range(anchor);
    s.expires_at = t_[anchor] + (limit + 1) * tf_ms_;
    return s;
  }

  std::optional<IctStructure> fvg(const strategy::Fvg& f) const {
    const double a = atr_at(f.idx);
    if (!(a > 0.0) || f.gap < kMinGapAtr * a) return std::nullopt;
    const Bias d = f.direction;
    IctStructure s = base("fvg", d, f.idx, std::to_string(t_[f.idx]), expiry_);
    s.fvg_low = f.low;
    s.fvg_high = f.high;
    s.fvg_time = t_[f.idx];
    s.invalid_level = d == Bias::kBullish ? f.low : f.high;
    s.detail.gap = f.gap;
    s.detail.atr = a;
    Parts p;
    p.size = clamp01(f.gap / a / kSizeFullAtr);
    p.displacement = clamp01(range(f.idx) / a / kDisplacementFullAtr);
    s.reasons.push_back("缺口 " + pyfmt::fixed(f.gap / a, 2) + " ATR");
    s.reasons.push_back("位移K线 " + pyfmt::fixed(range(f.idx) / a, 2) + " ATR");
    p.volume = volume_part(f.idx, s.reasons);
    if (sweep_between(d, back(f.idx, kConfluenceBars), f.idx)) {
      p.confluence += 0.5;
      s.reasons.push_back(d == Bias::kBullish ? "缺口前刚扫过下方流动性" : "缺口前刚扫过上方流动性");
    }
    if (shift_between(d, back(f.idx, kConfluenceBars), f.idx + kConfluenceBars)) {
      p.confluence += 0.5;
      s.reasons.push_back("同一段走势完成结构转换");
    }
    s.score = strength(p);
    const ZoneLife life = follow(d, f.low, f.high, *s.invalid_level, f.idx + 2, f.idx + 2, until(f.idx, expiry_));
    if (life.killed) {
      s.status = kStatusInvalidated;
    } else if (aged(f.idx, expiry_)) {
      s.status = kStatusExpired;
    } else if (life.touched) {
      s.status = kStatusFilled;
      s.reasons.push_back("已回补 " + pyfmt::fixed(life.depth * 100.0, 0) + "%");
    } else {
      s.status = last_ >= f.idx + 2 ? kStatusWaitingFill : kStatusDetected;
    }
    return s;
  }

  bool long_term_level(Bias d, double price) const {
    const auto& list = d == Bias::kBullish ? tiers_.long_lows : tiers_.long_highs;
    return std::any_of(list.begin(), list.end(), [price](const strategy::TieredSwing& w) { return w.price == price; });
  }

  std::optional<IctStructure> sweep(const strategy::Sweep& sw) const {
    const double a = atr_at(sw.idx);
    if (!(a > 0.0)) return std::nullopt;
    const Bias d = sw.direction;
    const strategy::Mss* confirm = shift_between(d, sw.idx, sw.idx + kSweepConfirmBars);
    const std::int64_t limit = confirm ? expiry_ : kSweepConfirmBars;
    IctStructure s = base("sweep", d, sw.idx, std::to_string(t_[sw.idx]), limit);
    s.sweep_price = sw.price;
    s.sweep_time = t_[sw.idx];
    s.fvg_low = std::min(sw.price, sw.wick_price);
    s.fvg_high = std::max(sw.price, sw.wick_price);
    s.invalid_level = sw.wick_price;
    const double depth = std::abs(sw.wick_price - sw.price);
    s.detail.gap = depth;
    s.detail.atr = a;
    Parts p;
    p.size = clamp01(depth / a / kSweepDepthFullAtr);
    p.displacement = clamp01(range(sw.idx) / a / kDisplacementFullAtr);
    s.reasons.push_back((d == Bias::kBullish ? "扫低点 " : "扫高点 ") + pyfmt::fixed(sw.price, 2) + "，刺穿 " +
                        pyfmt::fixed(depth / a, 2) + " ATR 后收回");
    p.volume = volume_part(sw.idx, s.reasons);
    if (long_term_level(d, sw.price)) {
      p.confluence += 0.5;
      s.reasons.push_back("被扫的是长期摆动点");
    }
    if (confirm) {
      p.confluence += 0.5;
      s.mss_price = confirm->price;
      s.mss_time = t_[confirm->idx];
      s.reasons.push_back("随后 MSS 确认（收盘 " + pyfmt::fixed(confirm->price, 2) + "）");
    }
    s.score = strength(p);
    const ZoneLife life = follow(d, s.fvg_low, s.fvg_high, sw.wick_price, sw.idx + 1, sw.idx + 1, until(sw.idx, limit));
    if (life.killed) {
      s.status = kStatusInvalidated;
    } else if (aged(sw.idx, limit)) {
      s.status = kStatusExpired;
    } else {
      s.status = confirm ? kStatusMssConfirmed : kStatusDetected;
    }
    return s;
  }

  std::optional<IctStructure> shift(const strategy::Mss& m) const {
    const double a = atr_at(m.idx);
    if (!(a > 0.0)) return std::nullopt;
    const Bias d = m.direction;
    IctStructure s = base("mss", d, m.idx, std::to_string(t_[m.idx]), expiry_);
    // The origin of the breaking leg: the extreme between the broken swing and the break.
    double origin = d == Bias::kBullish ? l_[m.broken_swing.idx] : h_[m.broken_swing.idx];
    for (std::size_t j = m.broken_swing.idx; j <= m.idx; ++j) {
      origin = d == Bias::kBullish ? std::min(origin, l_[j]) : std::max(origin, h_[j]);
    }
    s.mss_price = m.price;
    s.mss_time = t_[m.idx];
    s.fvg_low = std::min(m.broken_swing.price, m.price);
    s.fvg_high = std::max(m.broken_swing.price, m.price);
    s.invalid_level = origin;
    const double beyond = std::abs(m.price - m.broken_swing.price);
    s.detail.gap = beyond;
    s.detail.atr = a;
    Parts p;
    p.size = clamp01(beyond / a / kSizeFullAtr);
    p.displacement = clamp01(range(m.idx) / a / kDisplacementFullAtr);
    s.reasons.push_back("收盘 " + pyfmt::fixed(m.price, 2) + (d == Bias::kBullish ? " 突破中期高点 " : " 跌破中期低点 ") +
                        pyfmt::fixed(m.broken_swing.price, 2));
    s.reasons.push_back("突破幅度 " + pyfmt::fixed(beyond / a, 2) + " ATR");
    p.volume = volume_part(m.idx, s.reasons);
    if (sweep_between(d, back(m.idx, kConfluenceBars * 2), m.idx)) {
      p.confluence += 0.5;
      s.reasons.push_back("转换前先扫了流动性");
    }
    for (const auto& f : fvgs_) {
      if (f.direction == d && f.idx >= m.broken_swing.idx && f.idx <= m.idx + 1 && f.idx + 1 <= last_) {
        p.confluence += 0.5;
        s.reasons.push_back("突破走势留下 FVG");
        break;
      }
    }
    s.score = strength(p);
    const ZoneLife life = follow(d, s.fvg_low, s.fvg_high, origin, m.idx + 1, m.idx + 1, until(m.idx, expiry_));
    if (life.killed) {
      s.status = kStatusInvalidated;
    } else if (aged(m.idx, expiry_)) {
      s.status = kStatusExpired;
    } else {
      s.status = kStatusMssConfirmed;
    }
    return s;
  }

  std::optional<IctStructure> sweep_fvg(const strategy::Sweep& sw, const strategy::Fvg& f) const {
    const double a = atr_at(f.idx);
    if (!(a > 0.0)) return std::nullopt;
    const Bias d = sw.direction;
    IctStructure s = base("sweep_fvg", d, f.idx, fmt::format("{}-{}", t_[sw.idx], t_[f.idx]), expiry_);
    s.sweep_price = sw.price;
    s.sweep_time = t_[sw.idx];
    s.fvg_low = f.low;
    s.fvg_high = f.high;
    s.fvg_time = t_[f.idx];
    s.invalid_level = sw.wick_price;
    s.detail.gap = f.gap;
    s.detail.atr = a;
    Parts p;
    p.size = clamp01(f.gap / a / kSizeFullAtr);
    p.displacement = clamp01(range(f.idx) / a / kDisplacementFullAtr);
    p.confluence = 0.5;
    s.reasons.push_back((d == Bias::kBullish ? "扫低点 " : "扫高点 ") + pyfmt::fixed(sw.price, 2) + " 后 " +
                        std::to_string(f.idx - sw.idx) + " 根K线内出现同向 FVG");
    s.reasons.push_back("缺口 " + pyfmt::fixed(f.gap / a, 2) + " ATR");
    p.volume = volume_part(f.idx, s.reasons);
    const strategy::Mss* confirm = shift_between(d, sw.idx, f.idx + kConfluenceBars);
    if (confirm) {
      p.confluence += 0.5;
      s.mss_price = confirm->price;
      s.mss_time = t_[confirm->idx];
      s.reasons.push_back("MSS 确认（收盘 " + pyfmt::fixed(confirm->price, 2) + "）");
    }
    s.score = strength(p);
    const ZoneLife life = follow(d, f.low, f.high, sw.wick_price, f.idx + 2, sw.idx + 1, until(f.idx, expiry_));
    if (life.killed) {
      s.status = kStatusInvalidated;
    } else if (aged(f.idx, expiry_)) {
      s.status = kStatusExpired;
    } else if (life.touched) {
      s.status = kStatusFilled;
      s.reasons.push_back("已回补 " + pyfmt::fixed(life.depth * 100.0, 0) + "%");
    } else if (confirm) {
      s.status = kStatusMssConfirmed;
    } else {
      s.status = last_ >= f.idx + 2 ? kStatusWaitingFill : kStatusDetected;
    }
    return s;
  }

  const ScanInput& in_;
  std::size_t n_ = 0;
  std::size_t last_ = 0;
  std::span<const double> h_, l_, c_, v_;
  std::span<const std::int64_t> t_;
  std::int64_t tf_ms_ = 300'000;
  std::int64_t expiry_ = kExpiryBars5m;
  double current_ = 0.0;
  strategy::SwingTiers tiers_;
  std::vector<strategy::Fvg> fvgs_;
  std::vector<strategy::Sweep> sweeps_;
  std::vector<strategy::Mss> shifts_;
};

}  // namespace

std::int64_t timeframe_ms(std::string_view timeframe) {
  if (timeframe == "15m") return 900'000;
  if (timeframe == "1h") return 3'600'000;
  return 300'000;
}

std::int64_t expiry_bars(std::string_view timeframe) {
  if (timeframe == "15m") return kExpiryBars15m;
  if (timeframe == "1h") return kExpiryBars1h;
  return kExpiryBars5m;
}

std::vector<IctStructure> scan_symbol(const ScanInput& input) { return Detector(input).run(); }

std::vector<IctStructure> scan_symbol(const std::string& coin, const std::string& timeframe,
                                      std::span<const double> highs, std::span<const double> lows,
                                      std::span<const double> closes, std::span<const std::int64_t> times,
                                      std::optional<double> current_price, double min_score) {
  ScanInput in;
  in.coin = coin;
  in.timeframe = timeframe;
  in.highs = highs;
  in.lows = lows;
  in.closes = closes;
  in.times = times;
  in.current_price = current_price;
  in.min_score = min_score;
  return scan_symbol(in);
}

market::BarSeries aggregate_5m_to_tf(const market::BarSeries& bars, std::string_view timeframe) {
  if (timeframe != "15m" && timeframe != "1h") {
    throw std::invalid_argument("aggregate_5m_to_tf: timeframe must be 15m or 1h");
  }
  const std::int64_t width = timeframe_ms(timeframe);
  const std::size_t whole = static_cast<std::size_t>(width / 300'000);
  const std::size_t n = std::min({bars.h.size(), bars.l.size(), bars.c.size(), bars.t.size()});
  market::BarSeries out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t t = bars.t[i];
    // Floor division, also for times before the epoch.
    const std::int64_t start = (t >= 0 ? t / width : (t - width + 1) / width) * width;
    if (!out.empty() && out.t.back() == start) {
      out.h.back() = std::max(out.h.back(), bars.h[i]);
      out.l.back() = std::min(out.l.back(), bars.l[i]);
      out.c.back() = bars.c[i];
      ++count;
    } else {
      out.push_back(bars.h[i], bars.l[i], bars.c[i], start);
      count = 1;
    }
  }
  if (!out.empty() && count < whole) {
    out.h.pop_back();
    out.l.pop_back();
    out.c.pop_back();
    out.t.pop_back();
  }
  return out;
}

}  // namespace orvex::scanner
