#include "app/routes.hpp"

#include "app/api/account_routes.hpp"
#include "app/api/artifact_routes.hpp"
#include "app/api/backtest_routes.hpp"
#include "app/api/coinglass_history_routes.hpp"
#include "app/api/coinglass_routes.hpp"
#include "app/api/chat_routes.hpp"
#include "app/api/debug_routes.hpp"
#include "app/api/market_routes.hpp"
#include "app/api/position_routes.hpp"
#include "app/api/research_routes.hpp"
#include "app/api/risk_routes.hpp"
#include "app/api/search_routes.hpp"
#include "app/api/scanner_routes.hpp"
#include "app/api/signal_routes.hpp"
#include "app/api/proposal_routes.hpp"
#include "app/api/review_routes.hpp"
#include "app/api/settings_routes.hpp"
#include "app/api/strategy_routes.hpp"
#include "app/application.hpp"
#include "config/settings.hpp"
#include "derivatives/recorder.hpp"
#include "execution/local_signer.hpp"
#include "risk/auto_approve_service.hpp"

namespace orvex::app {

namespace asio = boost::asio;

namespace {

asio::awaitable<http::Response> health(http::Request) {
  Json j;
  j["ok"] = true;
  j["mode"] = config::settings().MODE.get();
  co_return http::Response::json(j);
}

}  // namespace

http::Router build_routes(Application& app) {
  http::Router api;
  // Route groups join here in this order as their subsystems arrive:
  // research, account, proposals, settings, AI assistant, strategies,
  // backtests, search, debug, scanners, signals, pipeline status, risk,
  // derivatives market data.
  api::PositionRoutesDeps positions;
  positions.closer = &app.closer();
  positions.mode = [] { return config::settings().MODE.get(); };
  positions.push = [&app](const std::string& type, const Json& data) { app.hub().broadcast(type, data); };
  api.mount("", api::position_routes(std::move(positions)));
  api::AccountRoutesDeps account;
  account.balance = [&app] { return app.live_balance(); };
  account.auto_approve_get = [&app] { return app.auto_approve().get_config(); };
  account.auto_approve_set = [&app](const Json& update) { return app.auto_approve().set_config(update); };
  api.mount("", api::account_routes(std::move(account)));
  api.mount("", api::review_routes(app.review()));
  api::SettingsRoutesDeps settings;
  settings.hub = &app.hub();
  settings.blocking = app.workers().executor();
  settings.env_file = [&app] { return app.env_file(); };
  settings.auto_approve = {[&app] { return app.auto_approve().get_config(); },
                           [&app](const Json& update) { return app.auto_approve().set_config(update); }};
  api.mount("", api::proposal_routes(app.proposals()));
  api.mount("", api::settings_routes(std::move(settings)));
  api.mount("", api::artifact_routes(app.artifacts()));
  api.mount("", api::chat_routes(app.chat(), app.briefing()));
  api.mount("", api::strategy_routes());
  api.mount("", api::backtest_routes());
  api.mount("", api::search_routes());
  api.mount("", api::debug_routes());
  api::ScannerRoutesDeps scanners;
  scanners.service = [&app] { return app.scanner(); };
  scanners.loop = &app.loop();
  api.mount("", api::scanner_routes(std::move(scanners)));
  api.mount("", api::signal_routes());
  api.mount("", api::risk_routes(app.risk()));
  api.mount("", api::market_routes());
  api::CoinglassHistoryRoutesDeps coinglass_history;
  coinglass_history.directory = [&app] { return app.recorder().directory(); };
  api.mount("", api::coinglass_history_routes(std::move(coinglass_history)));
  api::CoinglassRoutesDeps coinglass;
  coinglass.snapshot = &app.cg_snapshot();
  coinglass.markets = &app.cg_markets();
  coinglass.options = &app.cg_options();
  api.mount("", api::coinglass_routes(coinglass));
  api::ResearchDeps research;
  research.briefing = &app.briefing();
  research.lsr = &app.lsr();
  research.snapshot = &app.cg_snapshot();
  research.indicators = &app.cg_indicators();
  research.scanner = [&app] { return app.scanner(); };
  research.workers = &app.workers();
  api.mount("", api::research_routes(std::move(research)));

  http::Router root;
  root.mount("/api", api);
  root.add_loop("GET", "/health", health);
  return root;
}

}  // namespace orvex::app
