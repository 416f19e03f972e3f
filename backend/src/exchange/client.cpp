#include "exchange/client.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>

#include "core/clock.hpp"
#include "core/pyfmt.hpp"
#include "exchange/wire.hpp"

namespace orvex::exchange {
namespace {

std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string snippet(const std::string& body) {
  std::string s = body.substr(0, 200);
  std::replace_if(s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return s;
}

Json parse_answer(const net::HttpResponse& resp, std::string_view what) {
  net::raise_for_status(resp);
  Json j = Json::parse(resp.body, nullptr, false);
  if (j.is_discarded()) throw ExchangeError(fmt::format("{}应答不是 JSON：{}", what, snippet(resp.body)));
  return j;
}

// A number the exchange sends as text ("62500.5") or as a JSON number.
std::optional<double> number_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return pyfmt::parse_float(v.get_ref<const std::string&>());
  return std::nullopt;
}

const Json* find_path(const Json& j, std::initializer_list<const char*> keys) {
  const Json* cur = &j;
  for (const char* k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Asset metadata per info endpoint, kept for the process.
struct MetaCache {
  std::mutex mu;
  std::map<std::string, std::map<std::string, AssetMeta>> by_url;
};
MetaCache& meta_cache() {
  static MetaCache cache;
  return cache;
}

}  // namespace

net::HttpOptions default_http_options() {
  net::HttpOptions o;
  o.timeout = std::chrono::seconds(10);
  o.connect_timeout = std::chrono::seconds(5);
  return o;
}

InfoClient::InfoClient(std::string info_url, net::HttpOptions http) : url_(std::move(info_url)), http_(std::move(http)) {}

Json InfoClient::post(const Json& request) const {
  return parse_answer(net::http_post_json(url_, request, http_), "info ");
}

Json InfoClient::user_state(const std::string& address) const {
  return post(Json{{"type", "clearinghouseState"}, {"user", address}});
}

Json InfoClient::spot_user_state(const std::string& address) const {
  return post(Json{{"type", "spotClearinghouseState"}, {"user", address}});
}

AssetMeta InfoClient::asset_meta(const std::string& coin) const {
  MetaCache& cache = meta_cache();
  {
    std::lock_guard lock(cache.mu);
    auto url_it = cache.by_url.find(url_);
    if (url_it != cache.by_url.end()) {
      auto it = url_it->second.find(coin);
      if (it != url_it->second.end()) return it->second;
    }
  }
  // Unknown endpoint, or a coin listed since the last read: read the universe.
  const Json meta = post(Json{{"type", "meta"}});
  const Json* universe = find_path(meta, {"universe"});
  if (universe == nullptr || !universe->is_array()) throw ExchangeError("meta 应答缺少 universe");
  std::map<std::string, AssetMeta> table;
  for (std::size_t i = 0; i < universe->size(); ++i) {
    const Json& entry = (*universe)[i];
    if (!entry.is_object()) continue;
    auto name = entry.find("name");
    auto szd = entry.find("szDecimals");
    if (name == entry.end() || !name->is_string() || szd == entry.end() || !szd->is_number_integer()) continue;
    table[name->get<std::string>()] = AssetMeta{static_cast<int>(i), szd->get<int>()};
  }
  auto it = table.find(coin);
  std::optional<AssetMeta> found;
  if (it != table.end()) found = it->second;
  {
    std::lock_guard lock(cache.mu);
    cache.by_url[url_] = std::move(table);
  }
  if (!found) throw ExchangeError(fmt::format("交易所没有永续合约 {}", coin));
  return *found;
}

double InfoClient::mid(const std::string& coin) const {
  const Json mids = post(Json{{"type", "allMids"}});
  const Json* v = find_path(mids, {coin.c_str()});
  std::optional<double> px = v ? number_of(*v) : std::nullopt;
  if (!px || !(*px > 0) || !std::isfinite(*px)) throw ExchangeError(fmt::format("allMids 没有 {} 的有效中间价", coin));
  return *px;
}

Json InfoClient::order_status(const std::string& user, const Json& oid) const {
  return post(Json{{"type", "orderStatus"}, {"user", user}, {"oid", oid}});
}

Json InfoClient::user_fills(const std::string& user) const {
  return post(Json{{"type", "userFills"}, {"user", user}});
}

OrderAnswer read_order_answer(const Json& answer) {
  OrderAnswer out;
  out.raw = answer;
  if (!answer.is_object()) return out;
  if (answer.value("status", std::string()) == "err") {
    auto it = answer.find("response");
    if (it != answer.end()) out.error = it->is_string() ? it->get<std::string>() : dump_json(*it);
    return out;
  }
  const Json* statuses = find_path(answer, {"response", "data", "statuses"});
  if (statuses == nullptr || !statuses->is_array()) return out;
  for (const Json& st : *statuses) {
    if (!st.is_object()) continue;
    auto filled = st.find("filled");
    if (filled != st.end() && !out.filled) {
      const Json* avg = find_path(*filled, {"avgPx"});
      const Json* total = find_path(*filled, {"totalSz"});
      std::optional<double> avg_px = avg ? number_of(*avg) : std::nullopt;
      if (!avg_px)
        throw ExchangeError(fmt::format("成交应答无法读取 avgPx（订单已成交，请到交易所核对持仓）：{}", dump_json(answer)));
      FilledStatus f;
      f.avg_px = *avg_px;
      f.total_sz = total ? number_of(*total).value_or(0.0) : 0.0;
      const Json* oid = find_path(*filled, {"oid"});
      if (oid && oid->is_number_integer()) f.oid = oid->get<std::int64_t>();
      out.filled = f;
    }
    auto error = st.find("error");
    if (error != st.end() && !out.error) out.error = error->is_string() ? error->get<std::string>() : dump_json(*error);
  }
  return out;
}

std::uint64_t next_nonce() {
  static std::atomic<std::uint64_t> last{0};
  std::uint64_t prev = last.load();
  for (;;) {
    const std::uint64_t candidate = std::max<std::uint64_t>(static_cast<std::uint64_t>(now_ms()), prev + 1);
    if (last.compare_exchange_weak(prev, candidate)) return candidate;
  }
}

std::string new_cloid() {
  std::uint8_t bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw ExchangeError("随机数生成失败");
  return to_hex(bytes);
}

ExchangeClient::ExchangeClient(std::string base_url, std::string account_address, net::HttpOptions http)
    : base_url_(without_trailing_slash(std::move(base_url))),
      account_(std::move(account_address)),
      http_(http),
      info_(base_url_ + "/info", http),
      mainnet_(base_url_ == kMainnetApiUrl) {}

Json ExchangeClient::post_action(const KeySource& key_source, const Json& action, std::uint64_t nonce) const {
  Signature sig;
  {
    const SecretKey key = key_source();
    sig = sign_l1_action(key, action, std::nullopt, nonce, std::nullopt, mainnet_);
  }  // the key is wiped here, before the request leaves
  Json payload;
  payload["action"] = action;
  payload["nonce"] = nonce;
  payload["signature"] = sig.to_json();
  payload["vaultAddress"] = nullptr;
  payload["expiresAfter"] = nullptr;
  return parse_answer(net::http_post_json(base_url_ + "/exchange", payload, http_), "交易所");
}

PlacedOrder ExchangeClient::market_order(const KeySource& key, const MarketOrder& order) const {
  const AssetMeta meta = info_.asset_meta(order.coin);
  PlacedOrder placed;
  placed.asset = meta.asset;
  // An opening order never exceeds the size it was sized for; a reduce-only
  // close takes the nearest size, the exchange never lets it grow a position.
  placed.size = round_size(order.size, meta.sz_decimals, !order.reduce_only);
  if (!(placed.size > 0))
    throw ExchangeError(fmt::format("下单数量 {} 不足 {} 的最小数量单位（{} 位小数）", pyfmt::repr(order.size), order.coin,
                                    meta.sz_decimals));
  const int price_decimals = 6 - meta.sz_decimals;
  const double mid = info_.mid(order.coin);
  placed.limit_px = slippage_price(mid, order.is_buy, order.slippage, meta.sz_decimals);
  if (order.bound) {
    const double bound = round_price_toward(*order.bound, price_decimals, /*down=*/order.is_buy);
    placed.limit_px = order.is_buy ? std::min(placed.limit_px, bound) : std::max(placed.limit_px, bound);
  }
  if (!(placed.limit_px > 0)) throw ExchangeError(fmt::format("限价无效：{}", pyfmt::repr(placed.limit_px)));

  placed.cloid = new_cloid();
  Json wire;
  wire["a"] = meta.asset;
  wire["b"] = order.is_buy;
  wire["p"] = float_to_wire(placed.limit_px);
  wire["s"] = float_to_wire(placed.size);
  wire["r"] = order.reduce_only;
  wire["t"] = Json{{"limit", Json{{"tif", "Ioc"}}}};
  wire["c"] = placed.cloid;
  Json action;
  action["type"] = "order";
  action["orders"] = Json::array({wire});
  action["grouping"] = "na";
  placed.nonce = next_nonce();

  Json raw;
  std::exception_ptr lost_error;
  std::string lost;
  try {
    raw = post_action(key, action, placed.nonce);
  } catch (const net::HttpError& e) {
    // A refusal (4xx) is an answer; anything else may have reached the
    // exchange, so its outcome is read back below.
    if (e.status() != 0 && e.status() < 500) throw;
    lost_error = std::current_exception();
    lost = e.what();
  } catch (const ExchangeError& e) {
    lost_error = std::current_exception();
    lost = e.what();
  }
  if (!lost_error) {
    placed.answer = read_order_answer(raw);
    return placed;
  }
  std::optional<OrderAnswer> recovered;
  try {
    recovered = recover_outcome(placed.cloid);
  } catch (const std::exception& e) {
    throw OrderStatusUnknown(fmt::format("{}；订单状态查询失败：{}，请到交易所核对持仓", lost, e.what()));
  }
  if (!recovered) std::rethrow_exception(lost_error);  // the exchange never saw the order
  placed.answer = std::move(*recovered);
  placed.recovered_from = lost;
  return placed;
}

std::optional<OrderAnswer> ExchangeClient::recover_outcome(const std::string& cloid) const {
  const Json st = info_.order_status(account_, cloid);
  if (st.value("status", std::string()) != "order") return std::nullopt;
  const Json* oid_v = find_path(st, {"order", "order", "oid"});
  const Json* state_v = find_path(st, {"order", "status"});
  if (oid_v == nullptr || !oid_v->is_number_integer()) throw ExchangeError("orderStatus 应答缺少 oid");
  const std::int64_t oid = oid_v->get<std::int64_t>();
  const std::string state = state_v && state_v->is_string() ? state_v->get<std::string>() : "?";

  const Json fills = info_.user_fills(account_);
  if (!fills.is_array()) throw ExchangeError("userFills 应答不是列表");
  double notional = 0.0;
  double total = 0.0;
  for (const Json& f : fills) {
    const Json* f_oid = find_path(f, {"oid"});
    if (f_oid == nullptr || !f_oid->is_number_integer() || f_oid->get<std::int64_t>() != oid) continue;
    const Json* px_v = find_path(f, {"px"});
    const Json* sz_v = find_path(f, {"sz"});
    std::optional<double> px = px_v ? number_of(*px_v) : std::nullopt;
    std::optional<double> sz = sz_v ? number_of(*sz_v) : std::nullopt;
    if (!px || !sz) throw ExchangeError("userFills 成交记录无法读取");
    notional += *px * *sz;
    total += *sz;
  }
  OrderAnswer out;
  out.raw = Json{{"orderStatus", st}};
  if (total > 0) {
    out.filled = FilledStatus{notional / total, total, oid};
  } else {
    out.error = fmt::format("订单状态 {}", state);
  }
  return out;
}

}  // namespace orvex::exchange
