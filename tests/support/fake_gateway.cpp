#include "fake_gateway.hpp"

#include "core/clock.hpp"

namespace orvex::testing {

FakeGateway::FakeGateway(std::string api_key)
    : api_key_(std::move(api_key)),
      coins_(replay::sample_gateway_coins()),
      server_([this](const FakeRequest& req, std::size_t) { return answer(req); }) {}

void FakeGateway::push(const std::string& path, FakeResponse answer) {
  std::lock_guard lock(mu_);
  pushed_[path].push_back(std::move(answer));
}

void FakeGateway::set(const std::string& path, FakeResponse answer) {
  std::lock_guard lock(mu_);
  fixed_[path] = std::move(answer);
}

void FakeGateway::clear(const std::string& path) {
  std::lock_guard lock(mu_);
  pushed_.erase(path);
  fixed_.erase(path);
}

void FakeGateway::set_coins(std::vector<replay::GatewayCoin> coins) {
  std::lock_guard lock(mu_);
  coins_ = std::move(coins);
}

void FakeGateway::on_request(std::function<void(const FakeRequest&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::size_t FakeGateway::count(const std::string& path) const {
  std::size_t n = 0;
  for (const FakeRequest& r : server_.requests()) n += r.path == path ? 1 : 0;
  return n;
}

FakeResponse FakeGateway::answer(const FakeRequest& req) {
  std::function<void(const FakeRequest&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (hook) hook(req);
  std::lock_guard lock(mu_);
  if (req.header("x-api-key") != api_key_) {
    return json(Json{{"code", "401"}, {"msg", "Invalid API key"}, {"success", false}}, 401);
  }
  if (auto it = pushed_.find(req.path); it != pushed_.end() && !it->second.empty()) {
    FakeResponse r = std::move(it->second.front());
    it->second.pop_front();
    return r;
  }
  if (auto it = fixed_.find(req.path); it != fixed_.end()) return it->second;
  std::optional<Json> body = replay::gateway_answer(req.path, req.query, coins_, now_ms());
  if (!body) return json(Json{{"code", "404"}, {"msg", "Not Found"}, {"success", false}}, 404);
  return json(*body);
}

FakeResponse FakeGateway::json(const Json& body, int status) {
  return FakeResponse{status, dump_json(body), {}, "application/json", {}};
}

FakeResponse FakeGateway::data(const Json& data) {
  return json(Json{{"code", "0"}, {"msg", "success"}, {"success", true}, {"data", data}});
}

FakeResponse FakeGateway::too_many(std::optional<std::string> retry_after) {
  FakeResponse r = json(Json{{"code", "429"}, {"msg", "Too Many Requests"}}, 429);
  if (retry_after) r.headers.emplace_back("Retry-After", *retry_after);
  return r;
}

FakeResponse FakeGateway::error(int status, std::string body) {
  return FakeResponse{status, std::move(body), {}, "text/plain", {}};
}

FakeResponse FakeGateway::slow(FakeResponse answer, std::chrono::milliseconds delay) {
  answer.delay = delay;
  return answer;
}

}  // namespace orvex::testing
