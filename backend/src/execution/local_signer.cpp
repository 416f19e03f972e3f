#include "execution/local_signer.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/env.hpp"
#include "core/log.hpp"
#include "core/pyfmt.hpp"
#include "exchange/client.hpp"
#include "execution/fill_answer.hpp"
#include "execution/paper_adapter.hpp"
#include "market/symbols.hpp"
#include "net/http_client.hpp"

namespace orvex::execution {
namespace {

// Wipes a string that held a secret when it goes out of scope.
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { exchange::secure_wipe(s.data(), s.size()); }
};

bool env_is_set(const std::string& name) {
  std::optional<std::string> v = env::get(name);
  if (!v) return false;
  WipeOnExit wipe{*v};
  return !v->empty();
}

// Read from the environment at the moment of signing; the text is wiped
// as soon as the key is parsed, and the key itself after the signature.
exchange::SecretKey read_private_key() {
  std::optional<std::string> raw = env::get("HL_PRIVATE_KEY");
  if (!raw || raw->empty()) throw exchange::SigningError("HL_PRIVATE_KEY 未设置");
  WipeOnExit wipe{*raw};
  return exchange::SecretKey::from_hex(*raw);
}

// The name of a failure's kind, for reason texts.
std::string error_kind(const std::exception& e) {
  if (dynamic_cast<const net::HttpError*>(&e)) return "HttpError";
  if (dynamic_cast<const exchange::OrderStatusUnknown*>(&e)) return "OrderStatusUnknown";
  if (dynamic_cast<const exchange::ExchangeError*>(&e)) return "ExchangeError";
  if (dynamic_cast<const exchange::SigningError*>(&e)) return "SigningError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  return "Error";
}

Json fail(std::string reason) {
  Json j;
  j["ok"] = false;
  j["reason"] = std::move(reason);
  return j;
}

std::optional<double> dict_number(const Json& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || it->is_null()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    if (auto v = pyfmt::parse_float(it->get_ref<const std::string&>())) return v;
  }
  throw std::invalid_argument(fmt::format("{} 不是数字：{}", key, dump_json(*it)));
}

std::string dict_text(const Json& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::invalid_argument(fmt::format("{} 不是文本：{}", key, dump_json(*it)));
  return it->get<std::string>();
}

Order order_from_dict(const Json& d) {
  Order o;
  o.symbol = dict_text(d, "symbol");
  o.side = dict_text(d, "side");
  o.notional_usd = dict_number(d, "notional_usd").value_or(0.0);
  o.max_price = dict_number(d, "max_price").value_or(0.0);
  o.max_slippage_pct = dict_number(d, "max_slippage_pct").value_or(0.0);
  return o;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += "；";
    out += p;
  }
  return out;
}

std::string api_base_url() { return env::get_or("HL_API_URL", std::string(exchange::kMainnetApiUrl)); }

// A filled order as a result dictionary, with the fee computed here from
// the taker rate (the exchange's own fee is not read).
Json filled_result(const exchange::FilledStatus& f, double taker_fee_pct, const std::vector<std::string>& notes) {
  for (const std::string& n : notes) logf("[signer] {}", n);
  Json r;
  r["order_id"] = f.oid ? std::to_string(*f.oid) : std::string();
  r["price"] = f.avg_px;
  r["fee_usd"] = f.avg_px * f.total_sz * taker_fee_pct / 100;
  r["ok"] = true;
  r["reason"] = join(notes);
  r["size"] = f.total_sz;
  return r;
}

std::string not_filled_reason(const exchange::OrderAnswer& a) {
  return "HL 未成交：" + (a.error ? *a.error : dump_json(a.raw));
}

Json live_open(const Json& order, double taker_fee_pct) {
  const std::string account = env::get_or("HL_ACCOUNT_ADDRESS", "");
  if (!env_is_set("HL_PRIVATE_KEY") || account.empty()) return fail("live 模式缺少 HL_PRIVATE_KEY / HL_ACCOUNT_ADDRESS");
  std::optional<double> mid;
  try {
    mid = dict_number(order, "mid_price");
  } catch (const std::invalid_argument&) {
    mid.reset();
  }
  if (!mid || !std::isfinite(*mid) || !(*mid > 0)) return fail("缺少标记价，无法换算下单数量");
  // (The exchange client and the account facility are built in: there is no
  // dependency that could be missing at run time.)
  try {
    const std::string symbol = dict_text(order, "symbol");
    const bool is_buy = dict_text(order, "side") == "long";
    const double notional = dict_number(order, "notional_usd").value_or(0.0);
    const double max_price = dict_number(order, "max_price").value_or(0.0);
    const double slippage = std::max(0.0, dict_number(order, "max_slippage_pct").value_or(0.1) / 100);

    exchange::MarketOrder mo;
    mo.coin = market::coin_of(symbol);
    mo.is_buy = is_buy;
    mo.size = pyfmt::round(notional / *mid, 6);
    mo.slippage = slippage;
    // The bound is the order's limit (see the header). A buy without a
    // positive ceiling could only fill beyond it: refused before sending.
    if (max_price > 0) {
      mo.bound = max_price;
    } else if (is_buy) {
      return fail(fmt::format("限价无效：买入的 max_price 为 {}，未下单", pyfmt::repr(max_price)));
    }
    const exchange::ExchangeClient client(api_base_url(), account);
    const exchange::PlacedOrder placed = client.market_order(read_private_key, mo);

    if (!placed.answer.filled) return fail(not_filled_reason(placed.answer));
    const exchange::FilledStatus& f = *placed.answer.filled;
    std::vector<std::string> notes;
    if (placed.recovered_from)
      notes.push_back(fmt::format("警告：下单应答丢失（{}），成交按交易所记录补记", *placed.recovered_from));
    if (mo.bound && ((is_buy && f.avg_px > *mo.bound) || (!is_buy && f.avg_px < *mo.bound)))
      notes.push_back(fmt::format("警告：成交价 {} 越过限价 {}", pyfmt::repr(f.avg_px), pyfmt::repr(max_price)));
    if (f.total_sz < placed.size)
      notes.push_back(fmt::format("部分成交：{} / {}", pyfmt::repr(f.total_sz), pyfmt::repr(placed.size)));
    return filled_result(f, taker_fee_pct, notes);
  } catch (const std::exception& e) {
    return fail(fmt::format("实盘下单失败：{}: {}", error_kind(e), e.what()));
  }
}

Json live_close(const std::string& symbol, const std::string& side, double size, double taker_fee_pct) {
  const std::string account = env::get_or("HL_ACCOUNT_ADDRESS", "");
  if (!env_is_set("HL_PRIVATE_KEY") || account.empty()) return fail("live 模式缺少 HL_PRIVATE_KEY / HL_ACCOUNT_ADDRESS");
  if (!(std::isfinite(size) && size > 0)) return fail("平仓数量无效");
  try {
    exchange::MarketOrder mo;
    mo.coin = market::coin_of(symbol);
    mo.is_buy = side != "long";  // a long is closed by selling
    mo.size = size;
    mo.slippage = kCloseSlippagePct / 100;
    mo.reduce_only = true;
    const exchange::ExchangeClient client(api_base_url(), account);
    const exchange::PlacedOrder placed = client.market_order(read_private_key, mo);

    if (!placed.answer.filled) return fail(not_filled_reason(placed.answer));
    const exchange::FilledStatus& f = *placed.answer.filled;
    std::vector<std::string> notes;
    if (placed.recovered_from)
      notes.push_back(fmt::format("警告：平仓应答丢失（{}），成交按交易所记录补记", *placed.recovered_from));
    if (f.total_sz < placed.size)
      notes.push_back(fmt::format("部分平仓：{} / {}，其余仍在交易所持仓", pyfmt::repr(f.total_sz),
                                  pyfmt::repr(placed.size)));
    return filled_result(f, taker_fee_pct, notes);
  } catch (const std::exception& e) {
    return fail(fmt::format("实盘平仓失败：{}: {}", error_kind(e), e.what()));
  }
}

double epoch_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

bool has_local_key() { return env_is_set("HL_PRIVATE_KEY") && env_is_set("HL_ACCOUNT_ADDRESS"); }

Json sign_and_send(const Json& order, std::string_view mode, double taker_fee_pct) {
  if (mode != "dryrun") return live_open(order, taker_fee_pct);
  Order o;
  std::optional<double> mid;
  try {
    o = order_from_dict(order);
    mid = dict_number(order, "mid_price");
  } catch (const std::exception& e) {
    return fill_to_json(failed_fill(fmt::format("模拟成交失败：{}", e.what())));
  }
  return fill_to_json(PaperAdapter(taker_fee_pct).place(o, mid));
}

Json sign_and_close(const std::string& symbol, const std::string& side, double size, std::optional<double> mark,
                    std::string_view mode, double taker_fee_pct) {
  if (mode != "dryrun") return live_close(symbol, side, size, taker_fee_pct);
  return fill_to_json(PaperAdapter(taker_fee_pct).place_close(symbol, side, size, mark));
}

double lookup_account_value(const exchange::InfoClient& info, const std::string& address) {
  const Json state = info.user_state(address);
  double usd = 0.0;
  auto summary = state.is_object() ? state.find("marginSummary") : state.end();
  if (state.is_object() && summary != state.end() && summary->is_object()) {
    auto v = summary->find("accountValue");
    if (v != summary->end() && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty())) {
      std::optional<double> d = v->is_number() ? std::optional<double>(v->get<double>())
                                : v->is_string() ? pyfmt::parse_float(v->get_ref<const std::string&>())
                                                 : std::nullopt;
      if (!d) throw exchange::ExchangeError("accountValue 无法读取：" + dump_json(*v));
      usd = *d;
    }
  }
  // Spot USDC counts too (unified accounts keep their cash there); a
  // failing spot read leaves the perpetual value alone.
  try {
    const Json spot = info.spot_user_state(address);
    double spot_usdc = 0.0;
    for (const Json& b : spot.at("balances")) {
      if (b.at("coin") != "USDC") continue;
      const Json& total = b.at("total");
      std::optional<double> d = total.is_number() ? std::optional<double>(total.get<double>())
                                : total.is_string() ? pyfmt::parse_float(total.get_ref<const std::string&>())
                                                    : std::nullopt;
      if (!d) throw std::invalid_argument("spot total");
      spot_usdc += *d;
    }
    usd += spot_usdc;
  } catch (const std::exception&) {
  }
  return usd;
}

BalanceCache::BalanceCache(Clock clock, Lookup lookup) : clock_(std::move(clock)), lookup_(std::move(lookup)) {}

BalanceEntry BalanceCache::fetch() {
  {
    std::lock_guard lock(mu_);
    const double age = clock_() - entry_.ts;
    if (age >= 0 && age < kTtl) return entry_;
  }
  BalanceEntry fresh;
  const std::string address = env::get_or("HL_ACCOUNT_ADDRESS", "");
  if (address.empty()) {
    fresh.error = "missing account address";
  } else {
    try {
      fresh.usd = lookup_(address);
    } catch (const std::exception& e) {
      fresh.usd = 0.0;
      fresh.error = e.what();
      if (fresh.error.empty()) fresh.error = "balance lookup failed";
    }
  }
  fresh.ts = clock_();
  std::lock_guard lock(mu_);
  entry_ = fresh;
  return fresh;
}

BalanceEntry fetch_hl_balance() {
  static BalanceCache cache(epoch_seconds, [](const std::string& address) {
    const exchange::InfoClient info(env::get_or("HL_INFO_URL", std::string(kDefaultInfoUrl)));
    return lookup_account_value(info, address);
  });
  return cache.fetch();
}

}  // namespace orvex::execution
