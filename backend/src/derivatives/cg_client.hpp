#pragma once
// The rate-limited way to call the Coinglass data gateway: one sliding-window
// limiter of 10 calls per 60 s for the whole process (one below the
// gateway's 11 per minute, which leaves room for the fetchers with their own
// clients), and one GET with back-off on 429 and retries on transport
// failures. The markets and options fetchers make all their calls through
// it.
//
// Threads. cg_get runs on the event loop; each request itself runs on the
// worker pool (the HTTP client blocks) and its answer comes back to the
// loop. The limiter's lock guards only its bookkeeping and is never held
// while waiting, so any number of callers may wait at once.
//
// The clock and the sleeps are injectable, so the window and the back-off
// can be tested without waiting.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/settings.hpp"
#include "core/json.hpp"
#include "derivatives/gateway.hpp"

namespace orvex::derivatives {

// Calls granted per window, and the window in seconds.
inline constexpr std::size_t kRateLimit = 10;
inline constexpr double kRateWindowS = 60.0;

// Suspends the calling coroutine for `seconds`.
using SleepFn = std::function<boost::asio::awaitable<void>(double seconds)>;

// A steady timer on the awaiting coroutine's executor.
boost::asio::awaitable<void> steady_sleep(double seconds);

// The sliding-window limiter.
class TokenBucket {
 public:
  // `clock` in monotonic seconds (core monotonic_s when empty); `sleep`
  // steady_sleep when empty.
  explicit TokenBucket(std::size_t limit = kRateLimit, double window_s = kRateWindowS,
                       std::function<double()> clock = {}, SleepFn sleep = {});
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // The one bucket of the process.
  static TokenBucket& process();

  // Returns when a call may be made, having recorded its grant. Grants not
  // later than now - window are forgotten; with the window full it sleeps
  // until the oldest grant leaves it (at least 0.05 s) and checks again.
  // Waiters are not queued: whoever re-checks first takes a freed slot.
  boost::asio::awaitable<void> acquire();

 private:
  // The grant's absence: how long to wait before checking again.
  std::optional<double> try_grant();

  const std::size_t limit_;
  const double window_s_;
  std::function<double()> clock_;
  SleepFn sleep_;
  std::mutex mu_;
  std::deque<double> grants_;  // oldest first
};

// COINGLASS_API_KEY as the environment holds it now (empty when unset):
// read at every call, so a key saved through the settings takes effect at
// the next request.
std::string get_api_key();

struct CgClientOptions {
  // COINGLASS_BASE as configured; checked when the client is first used.
  std::string base_url = config::kDefaultCoinglassBase;
  // The whole request, connect included.
  std::chrono::milliseconds timeout{20'000};
  // The 429 and retry waits; steady_sleep when empty.
  SleepFn sleep;
  // The limiter; the process's one when null.
  TokenBucket* bucket = nullptr;
};

class CgClient {
 public:
  // `blocking` runs the requests. The client must outlive every cg_get.
  explicit CgClient(boost::asio::any_io_executor blocking, CgClientOptions options = {});
  CgClient(const CgClient&) = delete;
  CgClient& operator=(const CgClient&) = delete;

  // get_api_key().
  std::string api_key() const { return get_api_key(); }

  // Loop thread. GET base + `path` with `params` and the key header; the
  // parsed body of a successful answer, or null on any failure (never
  // throws). With an empty key: "[cg_client] API key 为空，跳过请求", no
  // token used, nothing sent. Each attempt takes a token. 429: waits
  // Retry-After seconds, else 3, 6, 12 s ("[cg_client] 429 限流 {path}，等待
  // {wait:.1f}s 重试 ({n}/{max})"), also after the last attempt, then
  // null. Another status of 400 or more: "[cg_client] HTTP {status} {path}:
  // {first 120 characters of the body}" and null at once. A transport
  // failure, a body that is not JSON or a Retry-After that is not a number:
  // "[cg_client] 请求异常 {path}: {error}", then 2 s, 4 s before the next
  // attempt, null after the last. An unusable COINGLASS_BASE: "[cg_client]
  // {why}，跳过请求" and null.
  boost::asio::awaitable<Json> cg_get(std::string path, QueryParams params = {}, int max_retries = 3);

  // Loop thread. Forgets the client (requests in flight finish on their
  // workers); the next cg_get opens a new one.
  void close();
  // Loop thread. Whether a client is open.
  bool is_open() const { return session_.has_value(); }

 private:
  struct Session {
    std::string base;
    std::chrono::milliseconds timeout;
  };
  struct Attempt {
    int status = 0;      // 0: no answer
    std::string body;    // the raw body of a refused answer
    Json json;           // the parsed body of an accepted answer
    std::optional<double> retry_after;
    std::string error;   // transport, JSON or Retry-After failure
  };
  static Attempt attempt_once(Session session, std::string api_key, std::string path, QueryParams params);
  boost::asio::awaitable<void> pause(double seconds);

  boost::asio::any_io_executor blocking_;
  CgClientOptions options_;
  TokenBucket& bucket_;
  std::optional<Session> session_;  // loop thread only
};

}  // namespace orvex::derivatives
