#pragma once
// The Coinglass data gateway: an outside HTTP service that serves Coinglass
// data under fixed paths and authenticates every request by an API key in a
// request header. Its base URL is the setting COINGLASS_BASE, https by
// default (config::kDefaultCoinglassBase).
//
// The key travels in a header, so a plain-http base to another machine
// would send it in the clear. Such a base is still used (a gateway on the
// local network is a legitimate set-up), but the first fetcher or client
// that starts with it prints one warning for the whole process.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace orvex::derivatives {

// The request header that carries the API key.
inline constexpr const char* kApiKeyHeader = "X-API-Key";

// The one warning for a plain-http base to a host other than this machine.
inline constexpr const char* kCleartextWarning =
    "[coinglass] 警告：COINGLASS_BASE 使用明文 http 连接非本机地址，API key 将以明文传输";

struct GatewayBase {
  std::string url;         // the base without trailing slashes; paths are appended
  std::string error;       // why the configured value cannot be used; empty when it can
  bool cleartext = false;  // plain http to a host other than this machine

  bool ok() const { return error.empty(); }
};

// Checks the configured base URL (surrounding blanks and trailing slashes
// are dropped). Unusable: empty; not http:// or https://; no host, a user
// name, a query or a fragment.
GatewayBase check_gateway_base(std::string_view configured);

// Prints kCleartextWarning when `base` is cleartext and no warning was
// printed yet in this process.
void warn_if_cleartext(const GatewayBase& base);
// Tests only: the next cleartext base warns again.
void reset_cleartext_warning();

// The start check of a fetcher with its own client: the usable base, or
// nothing after "{tag} API key 为空，跳过启动" (empty key) or "{tag} {why}，
// 跳过启动" (unusable base). Warns once per process for a cleartext base.
std::optional<GatewayBase> base_to_start(std::string_view tag, const std::string& api_key,
                                         std::string_view configured);

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// One GET of the fetchers that keep their own client, on a worker thread
// (it blocks): `base` + `path` with the query and the key header.
struct GatewayAnswer {
  Json body;          // the parsed body (any JSON value) when error is empty; null otherwise
  std::string error;  // transport failure, HTTP status of 400 or more, or a body that is not JSON
};
GatewayAnswer gateway_get(const std::string& base, const std::string& api_key, std::chrono::milliseconds timeout,
                          const std::string& path, const QueryParams& query);

}  // namespace orvex::derivatives
