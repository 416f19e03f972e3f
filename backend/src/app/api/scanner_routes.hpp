#pragma once
#include <functional>
#include <memory>

#include "http/router.hpp"

namespace orvex::async {
class EventLoop;
}
namespace orvex::scanner {
class ScannerService;
}

namespace orvex::app::api {

struct ScannerRoutesDeps {
  // The service of the moment (tests may replace it before the start).
  std::function<std::shared_ptr<const scanner::ScannerService>()> service;
  // The loop that owns the feed: scans copy what they read of it there.
  async::EventLoop* loop = nullptr;
};

// The scanners group (mounted tenth): the ICT radar (structures, scan,
// chart, status bar, resonance) and the options radar (status, alerts,
// scan, expiries). Every handler blocks (SQLite, candle history, the
// options exchange), so all run on worker threads.
http::Router scanner_routes(ScannerRoutesDeps deps);

}  // namespace orvex::app::api
