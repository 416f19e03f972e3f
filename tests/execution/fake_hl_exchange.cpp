#include "fake_hl_exchange.hpp"

#include <fmt/format.h>

#include "core/pyfmt.hpp"
#include "exchange/signing.hpp"

namespace orvex::testing {
namespace {

FakeResponse json_answer(const Json& j, int status = 200) { return FakeResponse{status, j.dump(), {}, "application/json", {}}; }

int sz_decimals_of(int asset) { return asset == 0 ? 5 : 4; }  // BTC, ETH

std::size_t decimals_of(const std::string& text) {
  auto dot = text.find('.');
  return dot == std::string::npos ? 0 : text.size() - dot - 1;
}

// The exchange's rules: an integer price always; otherwise at most 5
// significant figures and 6 - szDecimals decimals. No exponent, no
// trailing zeros in either number.
bool valid_price(const std::string& p, int szd) {
  if (p.empty() || p.find_first_of("eE") != std::string::npos) return false;
  if (p.find('.') == std::string::npos) return true;
  if (p.back() == '0') return false;
  std::string digits;
  for (char c : p)
    if (c != '.') digits.push_back(c);
  digits.erase(0, digits.find_first_not_of('0'));
  return digits.size() <= 5 && decimals_of(p) <= static_cast<std::size_t>(6 - szd);
}

bool valid_size(const std::string& s, int szd) {
  if (s.empty() || s.find_first_of("eE") != std::string::npos) return false;
  if (s.find('.') != std::string::npos && s.back() == '0') return false;
  return decimals_of(s) <= static_cast<std::size_t>(szd) && pyfmt::parse_float(s).value_or(0) > 0;
}

Json order_answer(const Json& status) {
  return Json{{"status", "ok"}, {"response", Json{{"type", "order"}, {"data", Json{{"statuses", Json::array({status})}}}}}};
}

}  // namespace

FakeHlExchange::FakeHlExchange(std::string signer, bool mainnet) : signer_(std::move(signer)), mainnet_(mainnet) {
  server_ = std::make_unique<FakeHttpServer>([this](const FakeRequest& req, std::size_t) { return handle(req); });
}

FakeHlExchange::~FakeHlExchange() { server_.reset(); }

std::string FakeHlExchange::base_url() const { return server_->url(); }
std::string FakeHlExchange::info_url() const { return server_->url("/info"); }

void FakeHlExchange::set_answer(Answer a) {
  std::lock_guard lock(mu_);
  answer_ = a;
}
void FakeHlExchange::set_fill_px(double px) {
  std::lock_guard lock(mu_);
  fill_px_ = px;
}
void FakeHlExchange::set_mid(const std::string& coin, const std::string& mid) {
  std::lock_guard lock(mu_);
  mids_[coin] = mid;
}
void FakeHlExchange::set_account_value(const Json& v) {
  std::lock_guard lock(mu_);
  account_value_ = v;
}
void FakeHlExchange::set_spot_balances(const Json& balances) {
  std::lock_guard lock(mu_);
  spot_balances_ = balances;
}
void FakeHlExchange::set_spot_fails(bool fails) {
  std::lock_guard lock(mu_);
  spot_fails_ = fails;
}
void FakeHlExchange::set_order_status_fails(bool fails) {
  std::lock_guard lock(mu_);
  order_status_fails_ = fails;
}
void FakeHlExchange::set_before_exchange_answer(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  before_exchange_answer_ = std::move(hook);
}

std::vector<FakeHlExchange::ReceivedOrder> FakeHlExchange::orders() const {
  std::lock_guard lock(mu_);
  return orders_;
}

std::vector<FakeRequest> FakeHlExchange::requests() const { return server_->requests(); }

std::size_t FakeHlExchange::count(const std::string& path, const std::string& info_type) const {
  std::size_t n = 0;
  for (const FakeRequest& r : server_->requests()) {
    if (r.path != path) continue;
    if (!info_type.empty()) {
      Json body = Json::parse(r.body, nullptr, false);
      if (body.is_discarded() || body.value("type", std::string()) != info_type) continue;
    }
    ++n;
  }
  return n;
}

FakeResponse FakeHlExchange::handle(const FakeRequest& req) {
  if (req.method != "POST") return FakeResponse{405, "method not allowed", {}, "text/plain", {}};
  if (req.header("content-type").value_or("") != "application/json")
    return FakeResponse{415, "json only", {}, "text/plain", {}};
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return FakeResponse{422, "Failed to deserialize the JSON body", {}, "text/plain", {}};
  if (req.path == "/info") return info(body);
  if (req.path == "/exchange") return exchange(body);
  return FakeResponse{404, "not found", {}, "text/plain", {}};
}

FakeResponse FakeHlExchange::info(const Json& body) {
  std::lock_guard lock(mu_);
  const std::string type = body.value("type", std::string());
  if (type == "meta") {
    return json_answer(Json{{"universe", Json::array({Json{{"name", "BTC"}, {"szDecimals", 5}, {"maxLeverage", 40}},
                                                      Json{{"name", "ETH"}, {"szDecimals", 4}, {"maxLeverage", 25}}})}});
  }
  if (type == "allMids") {
    Json mids = Json::object();
    for (const auto& [coin, mid] : mids_) mids[coin] = mid;
    return json_answer(mids);
  }
  if (type == "clearinghouseState") {
    return json_answer(Json{{"marginSummary", Json{{"accountValue", account_value_}, {"totalNtlPos", "0.0"}}},
                            {"assetPositions", Json::array()}});
  }
  if (type == "spotClearinghouseState") {
    if (spot_fails_) return FakeResponse{500, "spot unavailable", {}, "text/plain", {}};
    return json_answer(Json{{"balances", spot_balances_}});
  }
  if (type == "orderStatus") {
    if (order_status_fails_) return FakeResponse{500, "order status unavailable", {}, "text/plain", {}};
    const std::string cloid = body.value("oid", std::string());
    auto it = lost_.find(cloid);
    if (it == lost_.end()) return json_answer(Json{{"status", "unknownOid"}});
    return json_answer(Json{{"status", "order"},
                            {"order", Json{{"order", Json{{"coin", "BTC"}, {"oid", it->second.oid}, {"sz", "0.0"},
                                                          {"cloid", cloid}}},
                                           {"status", "filled"}}}});
  }
  if (type == "userFills") {
    Json fills = Json::array();
    fills.push_back(Json{{"coin", "BTC"}, {"px", "1.0"}, {"sz", "1.0"}, {"oid", 1}});  // another order's fill
    for (const auto& [cloid, f] : lost_) {
      // Two partial fills per order, at prices around its average.
      fills.push_back(Json{{"coin", "BTC"}, {"px", pyfmt::repr(f.px - 1)}, {"sz", pyfmt::repr(f.sz / 2)}, {"oid", f.oid}});
      fills.push_back(Json{{"coin", "BTC"}, {"px", pyfmt::repr(f.px + 1)}, {"sz", pyfmt::repr(f.sz / 2)}, {"oid", f.oid}});
    }
    return json_answer(fills);
  }
  return FakeResponse{422, "unknown info type", {}, "text/plain", {}};
}

FakeResponse FakeHlExchange::exchange(const Json& body) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = before_exchange_answer_;
  }
  if (hook) hook();
  std::lock_guard lock(mu_);
  ReceivedOrder rec;
  rec.action = body.value("action", Json());
  rec.nonce = body.value("nonce", std::uint64_t{0});
  const std::optional<exchange::Signature> sig = exchange::Signature::from_json(body.value("signature", Json()));
  if (sig && rec.action.is_object()) {
    const exchange::Hash32 connection_id = exchange::action_hash(rec.action, std::nullopt, rec.nonce, std::nullopt);
    const exchange::Hash32 digest = exchange::l1_action_digest(connection_id, mainnet_);
    rec.signer = exchange::recover_address(digest, *sig).value_or("");
    rec.low_s = exchange::is_low_s(*sig);
  }
  rec.signer_ok = !rec.signer.empty() && rec.signer == signer_ && rec.low_s;
  if (rec.action.contains("orders") && !rec.action["orders"].empty()) rec.wire = rec.action["orders"][0];
  orders_.push_back(rec);

  if (answer_ == Answer::lost_unknown) return FakeResponse{502, "bad gateway", {}, "text/plain", {}};
  if (!rec.signer_ok) {
    return json_answer(Json{{"status", "err"},
                            {"response", fmt::format("User or API Wallet {} does not exist.",
                                                     rec.signer.empty() ? "?" : rec.signer)}});
  }
  const Json& w = rec.wire;
  const int szd = sz_decimals_of(w.value("a", -1));
  const std::string p = w.value("p", std::string());
  const std::string s = w.value("s", std::string());
  if (!valid_price(p, szd)) return json_answer(order_answer(Json{{"error", "Order has invalid price."}}));
  if (!valid_size(s, szd)) return json_answer(order_answer(Json{{"error", "Order has invalid size."}}));
  const double size = *pyfmt::parse_float(s);
  const std::int64_t oid = next_oid_++;
  switch (answer_) {
    case Answer::filled:
    case Answer::partial: {
      const double filled = answer_ == Answer::partial ? size / 2 : size;
      return json_answer(order_answer(Json{
          {"filled", Json{{"totalSz", pyfmt::repr(filled)}, {"avgPx", pyfmt::repr(fill_px_)}, {"oid", oid}}}}));
    }
    case Answer::resting:
      return json_answer(order_answer(Json{{"resting", Json{{"oid", oid}}}}));
    case Answer::error:
      return json_answer(order_answer(
          Json{{"error", "Order could not immediately match against any resting orders. asset=0"}}));
    case Answer::err:
      return json_answer(Json{{"status", "err"}, {"response", "Insufficient margin to place order."}});
    case Answer::lost_filled:
      lost_[w.value("c", std::string())] = LostFill{oid, fill_px_, size};
      return FakeResponse{502, "bad gateway", {}, "text/plain", {}};
    case Answer::lost_unknown:
      break;
  }
  return FakeResponse{500, "unreachable", {}, "text/plain", {}};
}

}  // namespace orvex::testing
