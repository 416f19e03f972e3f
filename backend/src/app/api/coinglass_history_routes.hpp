#pragma once
// The recorded Coinglass history: GET /api/coinglass/recorded answers the
// coverage of every recorded row and the last `limit` rows (optionally of
// one `symbol`), read from the recorder's day files.
//
// A plain handler: the files are read on a worker thread, never on the
// loop. It needs no running recorder, only the directory the files are in.
#include <filesystem>
#include <functional>

#include "http/router.hpp"

namespace orvex::app::api {

struct CoinglassHistoryRoutesDeps {
  // The recorder's `coinglass` folder in the data directory (any thread).
  std::function<std::filesystem::path()> directory;
};

http::Router coinglass_history_routes(CoinglassHistoryRoutesDeps deps);

}  // namespace orvex::app::api
