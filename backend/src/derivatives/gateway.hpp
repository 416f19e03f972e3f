#pragma once
// The Coinglass data gateway: an outside HTTP service that serves Coinglass
// data under fixed paths and authenticates every request by an API key in a
// request header. Its base URL is the setting COINGLASS_BASE; there is no
// built-in host.
//
// The key must never travel in clear over a network, so a base URL is used
// only when it is https (the peer's certificate and host name verified), or
// plain http to this machine (a local gateway or a test stand-in).
#include <string>
#include <string_view>

namespace orvex::derivatives {

// The request header that carries the API key.
inline constexpr const char* kApiKeyHeader = "X-API-Key";

struct GatewayBase {
  std::string url;    // the base without trailing slashes; paths are appended
  std::string error;  // why the configured value cannot be used; empty when it can

  bool ok() const { return error.empty(); }
};

// Checks the configured base URL (surrounding blanks and trailing slashes
// are dropped). Unusable: empty; not http:// or https://; no host, a user
// name, a query or a fragment; plain http to a host other than this machine.
GatewayBase check_gateway_base(std::string_view configured);

}  // namespace orvex::derivatives
