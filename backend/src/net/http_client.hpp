#pragma once
// Blocking HTTP/1.1 client on libcurl for the outgoing REST clients.
//
// Every call blocks until the response is complete or a time-out fires: call
// it from worker threads only, never on the event loop. Calls are
// thread-safe: each one uses its own easy handle, and libcurl's global state
// is initialised once. TLS always verifies the peer and the host name,
// against the CA file chosen by resolve_ca_file(). Redirects are not
// followed.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace orvex::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct HttpOptions {
  std::chrono::milliseconds timeout{30'000};  // the whole request, connect included
  std::chrono::milliseconds connect_timeout{10'000};
  // Trust only this PEM file; when unset, ORVEX_CA_FILE (read at each call),
  // else the system bundle (see net/tls_config.hpp).
  std::optional<std::string> ca_file;
  HeaderList headers;  // extra request headers
  // A larger (decoded) body aborts the transfer, so a misbehaving server
  // cannot exhaust memory.
  std::size_t max_body_bytes = std::size_t{64} << 20;
  // For URLs whose path carries a secret (a bot token): error texts then name
  // only the scheme and host.
  bool redact_path = false;
  // When set and it turns true, a transfer in progress ends at once with an
  // HttpError (status 0): a client being closed does not wait out a slow peer.
  std::shared_ptr<const std::atomic<bool>> abort;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;     // scheme http or https
  QueryParams query;   // appended to the URL, percent-encoded
  std::string body;    // sent when non-empty (or when the method is POST/PUT/PATCH)
  std::string content_type;
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // reason phrase of the status line (empty over HTTP/2)
  HeaderList headers;  // in arrival order, names as the server sent them
  std::string body;
  // Where the request went, without the query (for error texts).
  std::string method;
  std::string url;
  bool redact_path = false;

  bool ok() const { return status >= 200 && status < 300; }
  // Value of the first header with this name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// Every failure of this client. status() is the HTTP status of a refused
// request, or 0 when no complete response arrived (name resolution,
// connection, TLS verification, time-out, oversized body).
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& message, std::string body = {}, bool timed_out = false);
  int status() const noexcept { return status_; }
  bool timed_out() const noexcept { return timed_out_; }
  // Body of the refused response (empty for transport failures).
  const std::string& body() const noexcept { return body_; }

 private:
  int status_;
  std::string body_;
  bool timed_out_;
};

// Performs one request and returns the response whatever its status.
// Throws HttpError (status 0) when no complete response arrives.
HttpResponse perform(const HttpRequest& request, const HttpOptions& options = {});

// GET `url` with the query appended.
HttpResponse http_get(const std::string& url, const QueryParams& query = {},
                      const HttpOptions& options = {});

// POST the JSON text of `body` with Content-Type application/json.
HttpResponse http_post_json(const std::string& url, const Json& body,
                            const HttpOptions& options = {});

// Returns `response` when its status is 2xx; otherwise throws HttpError with
// that status, e.g. "HTTP 500 Internal Server Error: GET https://host/path: <body start>".
const HttpResponse& raise_for_status(const HttpResponse& response);

// `url` with the query percent-encoded and appended ("?" or "&" as needed).
std::string url_with_query(const std::string& url, const QueryParams& query);

}  // namespace orvex::net
