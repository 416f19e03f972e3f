#pragma once
// A stand-in Coinglass data gateway on 127.0.0.1 for tests: every path the
// derivatives fetchers call (replay/gateway_data.hpp gives the records),
// answered only with the expected X-API-Key (401 otherwise), and with
// scripted answers on demand: 429s, errors, bodies of other shapes, slow
// answers. Built on FakeHttpServer (tests/market/fake_http.hpp), whose
// source the test binary compiles in.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../market/fake_http.hpp"
#include "core/json.hpp"
#include "replay/gateway_data.hpp"

namespace orvex::testing {

class FakeGateway {
 public:
  explicit FakeGateway(std::string api_key = "cg-test-key");

  // "http://127.0.0.1:<port>", the value for COINGLASS_BASE.
  std::string url() const { return server_.url(); }
  const std::string& api_key() const { return api_key_; }

  // The next answers to `path`, one per request, before the regular ones.
  void push(const std::string& path, FakeResponse answer);
  // Every answer to `path` until cleared (after the pushed ones).
  void set(const std::string& path, FakeResponse answer);
  void clear(const std::string& path);
  // The coins the regular answers describe (sample_gateway_coins() at first).
  void set_coins(std::vector<replay::GatewayCoin> coins);
  // Called on the server thread before every answer (to hold one back).
  void on_request(std::function<void(const FakeRequest&)> hook);

  std::vector<FakeRequest> requests() const { return server_.requests(); }
  std::size_t count(const std::string& path) const;

  // Answer builders.
  static FakeResponse json(const Json& body, int status = 200);
  static FakeResponse data(const Json& data);  // the gateway's envelope around `data`
  static FakeResponse too_many(std::optional<std::string> retry_after = std::nullopt);
  static FakeResponse error(int status, std::string body);
  static FakeResponse slow(FakeResponse answer, std::chrono::milliseconds delay);

 private:
  FakeResponse answer(const FakeRequest& req);

  std::string api_key_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<FakeResponse>> pushed_;
  std::map<std::string, FakeResponse> fixed_;
  std::vector<replay::GatewayCoin> coins_;
  std::function<void(const FakeRequest&)> hook_;
  FakeHttpServer server_;  // last: its thread stops before the rest goes
};

}  // namespace orvex::testing
