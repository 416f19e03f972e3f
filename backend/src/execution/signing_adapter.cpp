#include "execution/signing_adapter.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "async/loop.hpp"
#include "execution/fill_answer.hpp"
#include "execution/local_signer.hpp"
#include "execution/order_ids.hpp"
#include "execution/paper_adapter.hpp"
#include "net/http_client.hpp"
#include "trading/money.hpp"

namespace orvex::execution {

namespace asio = boost::asio;

namespace {

constexpr const char* kServiceDown = "签名服务不可达：";
constexpr const char* kDryrunReason = "dryrun 模拟成交";

std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Coins for a notional at a price, on the symbol's lot grid (toward zero).
double size_for(const std::string& symbol, double notional, double price) {
  try {
    const trading::Precision prec = trading::precision_for(symbol);
    return trading::quantize_qty(trading::to_dec(notional) / trading::to_dec(price), prec.lot).to_double();
  } catch (const std::exception&) {
    return 0.0;
  }
}

// The local signer's result as a fill; our own dictionary, so only a
// malformed value could make it unreadable.
Fill fill_from_local(const Json& result) {
  try {
    return fill_from_json(result, "local");
  } catch (const std::exception& e) {
    return failed_fill(fmt::format("本地签名结果无法读取：{}", e.what()));
  }
}

Fill call_service(const std::string& base_url, double timeout, const Json& body) {
  try {
    net::HttpOptions options;
    options.timeout = std::chrono::milliseconds(static_cast<long long>(std::llround(timeout * 1000)));
    options.connect_timeout = std::min(options.timeout, options.connect_timeout);
    const net::HttpResponse resp = net::http_post_json(base_url + "/sign_and_send", body, options);
    net::raise_for_status(resp);
    const Json answer = Json::parse(resp.body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) throw std::runtime_error("应答不是 JSON 对象");
    return fill_from_json(answer);
  } catch (const std::exception& e) {
    return failed_fill(std::string(kServiceDown) + e.what());
  }
}

// Everything a close needs, copied, so the work can run on a worker without
// touching the adapter.
struct CloseJob {
  std::string symbol;
  std::string side;
  double size;
  double mark;
  std::string mode;
  double fee_pct;
  std::string base_url;
  double timeout;

  Fill operator()() const {
    try {
      if (has_local_key()) return fill_from_local(sign_and_close(symbol, side, size, mark, mode, fee_pct));
      if (mode == "dryrun") {
        Fill f;
        f.order_id = make_order_id("dry");
        f.price = mark;
        f.ok = true;
        f.reason = kDryrunReason;
        f.filled_size = size;
        return f;
      }
      // The service gets the closing trade's direction and a bound at the
      // close slippage, so a service that checks bounds treats it like any
      // order; reduce_only keeps it from ever opening the other way.
      const bool sell = side == "long";
      const double slip = kCloseSlippagePct / 100;
      Json body;
      body["symbol"] = symbol;
      body["side"] = sell ? "short" : "long";
      body["notional_usd"] = size * mark;
      body["max_price"] = sell ? mark * (1 - slip) : mark * (1 + slip);
      body["max_slippage_pct"] = kCloseSlippagePct;
      body["mid_price"] = mark;
      body["reduce_only"] = true;
      body["size"] = size;
      return call_service(base_url, timeout, body);
    } catch (const std::exception& e) {
      return failed_fill(fmt::format("平仓失败：{}", e.what()));
    }
  }
};

}  // namespace

Json order_to_json(const Order& order, std::optional<double> mid_price) {
  Json j;
  j["symbol"] = order.symbol;
  j["side"] = order.side;
  j["notional_usd"] = order.notional_usd;
  j["max_price"] = order.max_price;
  j["max_slippage_pct"] = order.max_slippage_pct;
  if (mid_price) j["mid_price"] = *mid_price;
  return j;
}

SigningAdapter::SigningAdapter(std::string base_url, double timeout, asio::any_io_executor pool,
                               ExecutionSettings settings)
    : base_url_(without_trailing_slash(std::move(base_url))),
      timeout_(timeout),
      pool_(std::move(pool)),
      settings_(std::move(settings)) {}

asio::awaitable<Fill> SigningAdapter::place_async(Order order, std::optional<double> mark) {
  if (!has_mark(mark)) co_return failed_fill("无标记价");
  if (has_local_key()) {
    Json request = order_to_json(order, mark);
    Fill local = co_await run_local(std::move(request));
    co_return local;
  }
  if (settings_.mode() == "dryrun") co_return dryrun_fill(order, *mark);
  Json body = order_to_json(order, mark);
  auto job = [url = base_url_, timeout = timeout_, body] { return call_service(url, timeout, body); };
  Fill remote = co_await async::run_blocking(pool_, std::move(job));
  co_return remote;
}

asio::awaitable<Fill> SigningAdapter::run_local(Json request) {
  const std::string mode = settings_.mode();
  const double fee_pct = settings_.taker_fee_pct();
  auto job = [request, mode, fee_pct] {
    try {
      return fill_from_local(sign_and_send(request, mode, fee_pct));
    } catch (const std::exception& e) {
      return failed_fill(fmt::format("本地签名失败：{}", e.what()));
    }
  };
  Fill f = co_await async::run_blocking(pool_, std::move(job));
  co_return f;
}

asio::awaitable<Fill> SigningAdapter::place_close_async(std::string symbol, std::string side, double size,
                                                        std::optional<double> mark) {
  if (!has_mark(mark)) co_return failed_fill("无标记价");
  if (!(std::isfinite(size) && size > 0)) co_return failed_fill("平仓数量无效");
  CloseJob job{symbol, side, size, *mark, settings_.mode(), settings_.taker_fee_pct(), base_url_, timeout_};
  // Simulated closes never block: answer them here, on the loop.
  if (!has_local_key() && job.mode == "dryrun") co_return job();
  Fill f = co_await async::run_blocking(pool_, std::move(job));
  co_return f;
}

Fill SigningAdapter::place(const Order& order) {
  if (!has_local_key())
    throw std::runtime_error("本地未配置密钥，请用 SigningAdapter.place_async(order, mid) 调外部 signing 服务");
  return fill_from_local(sign_and_send(order_to_json(order, std::nullopt), settings_.mode(), settings_.taker_fee_pct()));
}

Fill SigningAdapter::place_close(const std::string& symbol, const std::string& side, double size,
                                 std::optional<double> mark) {
  if (!has_mark(mark)) return failed_fill("无标记价");
  if (!(std::isfinite(size) && size > 0)) return failed_fill("平仓数量无效");
  return CloseJob{symbol, side, size, *mark, settings_.mode(), settings_.taker_fee_pct(), base_url_, timeout_}();
}

Fill SigningAdapter::dryrun_fill(const Order& order, double mark) const {
  // At the mark itself: no slippage, no bound check, fee unrounded.
  Fill f;
  f.order_id = make_order_id("dry");
  f.price = mark;
  f.fee_usd = order.notional_usd * settings_.taker_fee_pct() / 100;
  f.ok = true;
  f.reason = kDryrunReason;
  f.filled_size = size_for(order.symbol, order.notional_usd, mark);
  return f;
}

}  // namespace orvex::execution
