#include "scanner/bybit_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "core/env.hpp"
#include "core/host.hpp"
#include "core/pyfmt.hpp"

namespace orvex::scanner {

namespace {

std::string trimmed_base(std::string s) {
  while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.back())) || s.back() == '/')) s.pop_back();
  std::size_t b = 0;
  while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  return s.substr(b);
}

// https anywhere; http only to this machine. No user, query or fragment.
void check_base(const std::string& url) {
  const auto sep = url.find("://");
  if (sep == std::string::npos) throw BybitError("BYBIT_API_URL 不是 http:// 或 https:// 地址: " + url);
  std::string scheme = url.substr(0, sep);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string rest = url.substr(sep + 3);
  const std::string authority = rest.substr(0, rest.find('/'));
  if ((scheme != "http" && scheme != "https") || authority.empty() ||
      authority.find_first_of("@?# ") != std::string::npos || url.find_first_of("?#") != std::string::npos) {
    throw BybitError("BYBIT_API_URL 地址无效: " + url);
  }
  std::string host = authority;
  if (host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (scheme == "http" && !is_loopback_host(host)) {
    throw BybitError("BYBIT_API_URL 只接受 https，或本机的 http 地址: " + url);
  }
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

BybitClient::BybitClient() : BybitClient(BybitOptions{}) {}

BybitClient::BybitClient(BybitOptions options) {
  std::string base = options.base_url;
  if (base.empty()) base = env::get("BYBIT_API_URL").value_or("");
  base = trimmed_base(base);
  if (base.empty()) base = kDefaultBybitApiUrl;
  check_base(base);
  base_ = base;
  http_ = std::move(options.http);
  if (http_.timeout > kBybitTimeout) http_.timeout = kBybitTimeout;
  if (http_.connect_timeout > kBybitConnectTimeout) http_.connect_timeout = kBybitConnectTimeout;
  // Option lists are a few hundred KB; far more is not an exchange answer.
  http_.max_body_bytes = std::min<std::size_t>(http_.max_body_bytes, std::size_t{16} << 20);
}

Json BybitClient::get(const std::string& path, const net::QueryParams& query) const {
  const net::HttpResponse resp = net::http_get(base_ + path, query, http_);
  net::raise_for_status(resp);
  Json body = Json::parse(resp.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) throw BybitError("Bybit 返回的不是 JSON 对象: " + path);
  const auto code = body.find("retCode");
  if (code == body.end() || !code->is_number_integer()) throw BybitError("Bybit 返回缺少 retCode: " + path);
  if (code->get<std::int64_t>() != 0) {
    throw BybitError("Bybit 错误 " + std::to_string(code->get<std::int64_t>()) + ": " +
                     body.value("retMsg", std::string()));
  }
  const auto result = body.find("result");
  if (result == body.end() || !result->is_object()) throw BybitError("Bybit 返回缺少 result: " + path);
  return *result;
}

std::vector<Json> BybitClient::get_instruments(const std::string& currency, const std::string& kind,
                                               bool expired) const {
  if (kind != "option") throw BybitError("只支持期权品种: " + kind);
  std::vector<Json> out;
  std::string cursor;
  for (int page = 0; page < kBybitMaxPages; ++page) {
    net::QueryParams q{{"category", "option"}, {"baseCoin", upper(currency)}, {"limit", std::to_string(kBybitPageLimit)}};
    if (!cursor.empty()) q.emplace_back("cursor", cursor);
    const Json result = get(kBybitInstrumentsPath, q);
    const auto list = result.find("list");
    if (list == result.end() || !list->is_array()) throw BybitError("Bybit 品种列表格式错误");
    for (const Json& item : *list) {
      if (!item.is_object()) continue;
      if (!expired && item.value("status", std::string("Trading")) != "Trading") continue;
      Json inst = item;
      inst["instrument_name"] = item.value("symbol", std::string());
      out.push_back(std::move(inst));
    }
    const std::string next = result.value("nextPageCursor", std::string());
    if (next.empty() || next == cursor || list->empty()) break;
    cursor = next;
  }
  return out;
}

std::vector<Json> BybitClient::get_tickers(const std::string& currency) const {
  const Json result = get(kBybitTickersPath, {{"category", "option"}, {"baseCoin", upper(currency)}});
  const auto list = result.find("list");
  if (list == result.end() || !list->is_array()) throw BybitError("Bybit 行情列表格式错误");
  std::vector<Json> out;
  for (const Json& item : *list) {
    if (item.is_object()) out.push_back(item);
  }
  return out;
}

std::optional<ParsedInstrument> parse_instrument(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto dash = name.find('-', start);
    const auto end = dash == std::string_view::npos ? name.size() : dash;
    parts.push_back(name.substr(start, end - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() != 4 && parts.size() != 5) return std::nullopt;
  const std::string_view coin = parts[0], date = parts[1], strike = parts[2], type = parts[3];
  if (coin.empty() || (type != "C" && type != "P")) return std::nullopt;
  // DDMMMYY with a one- or two-digit day.
  if (date.size() != 6 && date.size() != 7) return std::nullopt;
  const std::size_t day_len = date.size() - 5;
  int day = 0, year = 0;
  if (std::from_chars(date.data(), date.data() + day_len, day).ptr != date.data() + day_len) return std::nullopt;
  const std::string_view mon = date.substr(day_len, 3);
  const std::string_view yy = date.substr(day_len + 3);
  if (std::from_chars(yy.data(), yy.data() + 2, year).ptr != yy.data() + 2) return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths{"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                            "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  int month = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == mon) month = static_cast<int>(i) + 1;
  }
  if (month == 0 || day < 1 || day > 31) return std::nullopt;
  const auto strike_value = pyfmt::parse_float(strike);
  if (!strike_value || !(*strike_value > 0.0) || strike.find_first_not_of("0123456789.") != std::string_view::npos) {
    return std::nullopt;
  }
  ParsedInstrument p;
  p.currency = std::string(coin);
  p.expiry = fmt::format("{:04d}-{:02d}-{:02d}", 2000 + year, month, day);
  p.expiry_label = fmt::format("{}{}{:02d}", day, mon, year);
  p.strike = *strike_value;
  p.call = type == "C";
  return p;
}

}  // namespace orvex::scanner
