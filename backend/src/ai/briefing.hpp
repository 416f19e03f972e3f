#pragma once
// The market briefing: today's headline, key points, per-symbol stance,
// things to watch and macro notes. The gateway writes it from the live
// snapshot (it gathers outside news itself); when it gives nothing usable a
// factual briefing is built from the live feed alone, with no invented news.
// The latest briefing is cached in the database (meta "briefing_cache"), so
// reading it never calls a model and survives restarts.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace orvex::ai {

class ChatService;

inline constexpr const char* kBriefingCacheKey = "briefing_cache";

// The factual briefing from the market overview rows (symbol, mid, funding,
// change_24h_pct), in their order; `source` "factual".
Json factual_briefing(const Json& overview_rows, std::int64_t now_ms);

// The cached briefing when the stored value is an object, else nullopt.
// Blocking (database): worker threads only.
std::optional<Json> get_cached();

struct BriefingDeps {
  ChatService* chat = nullptr;                // required
  std::function<std::string()> snapshot;      // the live snapshot (loop)
  std::function<Json()> market_overview;      // the feed's overview rows (loop)
  std::function<std::int64_t()> now_ms;       // empty: the wall clock
  boost::asio::any_io_executor blocking;      // database reads and writes (a worker pool)
};

class BriefingService {
 public:
  explicit BriefingService(BriefingDeps deps);

  // Asks the gateway (only the gateway) for a new briefing; its object, or
  // the factual one when it gives none. Stored, then returned. On the loop.
  boost::asio::awaitable<Json> generate();
  // The cached briefing; with none, a new factual one, stored and returned.
  // Never calls a model. On the loop.
  boost::asio::awaitable<Json> fast();

 private:
  std::int64_t now() const;

  BriefingDeps deps_;
};

}  // namespace orvex::ai
