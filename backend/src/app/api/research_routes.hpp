#pragma once
// The research view: one read-only answer that gathers what the research
// page shows (market rows, the briefing, ICT structures, options status,
// recent events, LSR signals, the top of the futures snapshot and the
// indicators). Built from memory and local files; it never calls an
// outside service.
#include <functional>
#include <memory>

#include "async/loop.hpp"
#include "http/router.hpp"

namespace orvex::ai {
class BriefingService;
}
namespace orvex::derivatives {
class LsrCache;
class CgCache;
class IndicatorsCache;
}  // namespace orvex::derivatives
namespace orvex::scanner {
class ScannerService;
}

namespace orvex::app::api {

// Everything must outlive the router; `scanner` is asked at each request
// (tests may replace the service).
struct ResearchDeps {
  ai::BriefingService* briefing = nullptr;
  const derivatives::LsrCache* lsr = nullptr;
  const derivatives::CgCache* snapshot = nullptr;
  const derivatives::IndicatorsCache* indicators = nullptr;
  std::function<std::shared_ptr<const scanner::ScannerService>()> scanner;
  async::WorkerPool* workers = nullptr;
};

http::Router research_routes(ResearchDeps deps);

// The `n` coin records with the largest `open_interest_usd` (absent, null or
// not a number counts as 0), ties in snapshot order.
Json top_coins(const Json& coins, std::size_t n = 15);

}  // namespace orvex::app::api
