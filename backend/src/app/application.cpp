#include "app/application.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <stdexcept>
#include <system_error>

#include "ai/artifacts.hpp"
#include "ai/briefing.hpp"
#include "ai/chat_service.hpp"
#include "ai/research.hpp"
#include "ai/review.hpp"
#include "ai/snapshot.hpp"
#include "alerts/alert_notifier.hpp"
#include "app/feed_market_view.hpp"
#include "app/context.hpp"
#include "app/routes.hpp"
#include "app/security_setup.hpp"
#include "app/stored_keys.hpp"
#include "config/settings.hpp"
#include "engine/health_monitor.hpp"
#include "engine/monitors.hpp"
#include "engine/position_closer.hpp"
#include "engine/price_tick.hpp"
#include "engine/proposals.hpp"
#include "engine/strategy_engine.hpp"
#include "derivatives/cg_client.hpp"
#include "derivatives/futures_snapshot.hpp"
#include "derivatives/indicators_fetcher.hpp"
#include "derivatives/lsr_fetcher.hpp"
#include "derivatives/markets_fetcher.hpp"
#include "derivatives/options_fetcher.hpp"
#include "derivatives/recorder.hpp"
#include "scanner/scanner_service.hpp"
#include "execution/local_signer.hpp"
#include "execution/signing_adapter.hpp"
#include "http/security_middleware.hpp"
#include "market/feed.hpp"
#include "persistence/db.hpp"
#include "persistence/schema.hpp"
#include "persistence/strategy_repo.hpp"
#include "risk/auto_approve_service.hpp"
#include "risk/risk_service.hpp"
#include "trading/portfolio.hpp"
#include "trading/store.hpp"
#include "core/dotenv.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace orvex::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {
constexpr std::size_t kWorkerThreads = 4;

asio::awaitable<void> serve_ws(Hub* hub, std::shared_ptr<http::WsConnection> conn) {
  co_await hub->serve(std::move(conn));
}

// The one execution adapter: the signing service's URL as the settings hold
// it now; the mode and the taker fee read at every order.
std::shared_ptr<execution::SigningAdapter> make_signer(async::WorkerPool& workers) {
  execution::ExecutionSettings es;
  es.mode = [] { return config::settings().MODE.get(); };
  es.taker_fee_pct = [] { return config::settings().TAKER_FEE_PCT.get(); };
  return std::make_shared<execution::SigningAdapter>(config::settings().SIGNING_SERVICE_URL.get(),
                                                     execution::SigningAdapter::kDefaultTimeout, workers.executor(),
                                                     std::move(es));
}

// The stop's checkpoint. It may wait for a reader or writer (up to the busy
// time-out) on its worker. From here on every connection that closes last
// also folds the log in, so a write that slips in after this (a request
// still finishing) ends up in quillet.db as well.
void final_checkpoint() {
  persistence::set_checkpoint_on_every_close(true);
  const persistence::CheckpointResult result =
      persistence::checkpoint_truncate(persistence::CheckpointWait::kBusyTimeout);
  if (!result.complete) {
    throw std::runtime_error(
        "数据库仍被占用，quillet.db-wal 未能全部并入 quillet.db（数据仍在 quillet.db-wal 中，未丢失）");
  }
}

bool has_index(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "index.html", ec);
}
}  // namespace

std::optional<fs::path> resolve_frontend_dir() {
  if (auto d = env::get("FRONTEND_DIST_DIR"); d && !d->empty()) return fs::absolute(*d);
  for (const fs::path& cand : {paths::application_root().dir / "frontend" / "dist",
                               fs::current_path() / "frontend" / "dist"}) {
    if (has_index(cand)) return fs::absolute(cand);
  }
  return std::nullopt;
}

Application::Application()
    : workers_(kWorkerThreads), idle_checkpoint_(loop_, workers_.executor()), hub_(loop_),
      env_file_(paths::application_root().dir / ".env") {
  Context& ctx = context();
  config::Settings& s = config::settings();
  std::vector<std::string> symbols(s.SYMBOLS.begin(), s.SYMBOLS.end());
  market::FeedOptions feed_options;
  feed_options.data_dir = persistence::data_dir();
  feed_options.blocking_executor = workers_.executor();
  // No warm-up after a start: the buffers are filled from the exchange, and
  // the candle files keep the recent history for reviews and charts.
  feed_options.backfill = true;
  feed_options.save_candles = true;
  feed_ = std::make_shared<market::HyperliquidFeed>(symbols, feed_options);
  store_ = std::make_shared<trading::Store>(trading::ThreadAffinity::of_loop(loop_));
  ctx.feed = feed_;
  ctx.store = store_;
  ctx.signer = signer_ = make_signer(workers_);
  ctx.orvex_last_beat = 0;
  ctx.set_signing_health({"degraded", 0, std::string("探测中")});
  balance_source_ = [] { return execution::fetch_hl_balance(); };
  add_guard_rails();
  add_proposals();
  add_derivatives();
  scanner_ = std::make_shared<const scanner::ScannerService>();
  add_assistant();
  add_live_loop();
  add_sequences();
  // Reviews go through the one-shot completion (gateway, Anthropic, then
  // DeepSeek), which throws ChatUnavailable when none answers.
  ai::ChatService* chat = chat_.get();
  review_ = std::make_shared<ai::ReviewCoach>(
      persistence::data_dir(),
      [chat](std::string system, std::string user) { return chat->complete(std::move(system), std::move(user)); },
      workers_.executor());
  artifacts_ = std::make_shared<ai::ArtifactStore>(persistence::data_dir());

  std::vector<std::shared_ptr<http::Layer>> layers;
  frontend_dir_ = resolve_frontend_dir();
  http::Router router = build_routes(*this);
  if (frontend_dir_) {
    const fs::path dir = *frontend_dir_;
    for (const char* mount : {"assets", "charts"}) {
      std::error_code ec;
      fs::path sub = dir / mount;
      if (!fs::is_directory(sub, ec)) continue;
      router.add("GET", std::string("/") + mount + "/{path:path}",
                 [sub](const http::Request& req) { return http::serve_static(sub, req.param("path")); });
    }
    layers.push_back(std::make_shared<http::SpaFallbackLayer>(dir, workers_.executor()));
  }
  // Security inside the fallback and outside the cross-origin layer: its
  // 400, 401 and 429 answers carry no cross-origin headers.
  std::vector<std::string> origins{s.FRONTEND_ORIGIN.get(), "http://127.0.0.1:8000", "http://localhost:8000"};
  security_ = std::make_shared<http::SecurityMiddleware>(security_options(origins));
  layers.push_back(security_);
  layers.push_back(std::make_shared<http::CorsLayer>(origins));

  server_ = std::make_unique<http::Server>(loop_, workers_, std::move(router), std::move(layers));
  Hub* hub = &hub_;
  server_->add_websocket("/ws", [hub](std::shared_ptr<http::WsConnection> conn) {
    return serve_ws(hub, std::move(conn));
  });
  // The push socket carries positions, PnL and proposals: the same Host and
  // token rules as the API, and only pages of the allowed origins.
  std::shared_ptr<http::SecurityMiddleware> security = security_;
  server_->set_upgrade_guard([security](const http::Request& req) { return security->check_upgrade(req); });
  if (frontend_dir_) logf("[main] 前端静态文件已挂载: {}", frontend_dir_->string());
}

Application::~Application() {
  Context& ctx = context();
  if (ctx.feed == feed_) ctx.feed.reset();
  if (ctx.store == store_) ctx.store.reset();
  if (ctx.signer == signer_) ctx.signer.reset();
}

asio::awaitable<void> Application::run_feed() {
  // The price tick after every change; the strategy engine on every closed
  // candle, unless a separate worker posts the proposals.
  std::shared_ptr<market::HyperliquidFeed> feed = feed_;
  market::HyperliquidFeed::CloseCallback on_close;
  if (config::settings().ORVEX_INPROCESS.get()) {
    std::shared_ptr<engine::StrategyEngine> strategy_engine = strategy_engine_;
    on_close = [strategy_engine](std::string symbol) { return strategy_engine->on_candle_close(std::move(symbol)); };
  }
  co_await feed->run(price_tick_->update_action(), std::move(on_close));
}

void Application::add_live_loop() {
  Hub* hub = &hub_;
  auto push = [hub](const std::string& type, const Json& data) { hub->broadcast(type, data); };
  auto status = [](const std::string& mode) { return build_status(mode); };
  engine::CloseFn close = closer_->close_fn();

  engine::StrategyEngineDeps ed;
  ed.market = engine::feed_market(feed_);
  engine::ProposalService* proposals = proposals_.get();
  ed.ingest = [proposals](Json payload) { return proposals->ingest(std::move(payload)); };
  ed.store = store_;
  derivatives::LsrCache* lsr = lsr_.get();
  ed.lsr = [lsr](std::string coin) -> std::optional<Json> {
    Json signal = lsr->get_signal(coin);
    if (signal.is_null()) return std::nullopt;
    return signal;
  };
  // The research note of each signal: the first chat channel that answers
  // within the research budget; nothing when no channel is configured.
  ai::ResearchEnricher* research = research_.get();
  ed.enrich = [research](engine::EnrichRequest r) {
    ai::ResearchRequest request{std::move(r.strategy_name), std::move(r.symbol), std::move(r.side),
                                std::move(r.signal),        std::move(r.strategy_reason), std::move(r.market)};
    return research->enrich(std::move(request));
  };
  ed.set_heartbeat = [](std::int64_t now) { context().orvex_last_beat = now; };
  strategy_engine_ = std::make_shared<engine::StrategyEngine>(std::move(ed));

  engine::PriceTickDeps td;
  td.store = store_.get();
  td.close = close;
  td.push = push;
  td.build_status = status;
  td.blocking = workers_.executor();
  td.balance = [this] { return live_balance(); };
  price_tick_ = std::make_unique<engine::PriceTick>(std::move(td));

  engine::HealthMonitorDeps hd;
  hd.store = store_.get();
  hd.alerts = alerts_.get();
  hd.set_signing_health = [](const engine::ServiceHealth& h) {
    context().set_signing_health({h.status, h.last_beat_ms, h.detail});
  };
  hd.market_data = engine::feed_market_data(feed_.get());
  hd.build_status = status;
  hd.push = push;
  hd.blocking = workers_.executor();
  health_ = std::make_unique<engine::HealthMonitor>(loop_.executor(), std::move(hd));

  position_monitor_ = std::make_unique<engine::PositionMonitor>(loop_.executor(), feed_.get(), *store_, close, push);
  expiry_monitor_ = std::make_unique<engine::ExpiryMonitor>(loop_.executor(), *store_, push);
  expiry_monitor_->set_in_flight([proposals](const std::string& id) { return proposals->is_in_flight(id); });
}

asio::awaitable<void> Application::save_candle_files(std::shared_ptr<market::HyperliquidFeed> feed) {
  const bool written = co_await feed->save_candles();
  if (!written) throw std::runtime_error("部分 K 线未能写入文件");
}

void Application::add_guard_rails() {
  // Alerts read the channels from the settings; the Telegram token changes
  // only at the next start.
  alerts_ = std::make_unique<alerts::AlertNotifier>(workers_.executor(), [] {
    const config::Settings& st = config::settings();
    return alerts::AlertChannels{st.TELEGRAM_BOT_TOKEN.get(), st.TELEGRAM_CHAT_ID.get(), st.ALERT_WEBHOOK_URL.get()};
  });
  risk_ = std::make_unique<risk::RiskService>(alerts_.get());
  // The gate marks open positions at the feed's prices (its checks run on the loop).
  market::HyperliquidFeed* feed = feed_.get();
  risk_->gate().set_marks([feed] { return feed->mids(); });
  Hub* hub = &hub_;
  auto_approve_ = std::make_unique<risk::AutoApproveService>(
      [hub](const std::string& type, const Json& data) { hub->broadcast(type, data); });
  // Closes: the signer's reduce-only order first in live mode.
  engine::PositionCloser::Deps cd;
  cd.store = store_.get();
  execution::SigningAdapter* signer = signer_.get();
  cd.place_close = [signer](std::string symbol, std::string side, double size, std::optional<double> mark) {
    return signer->place_close_async(std::move(symbol), std::move(side), size, mark);
  };
  cd.mode = [] { return config::settings().MODE.get(); };
  cd.push = [hub](const std::string& type, const Json& data) { hub->broadcast(type, data); };
  closer_ = std::make_unique<engine::PositionCloser>(std::move(cd));
}

void Application::add_proposals() {
  // The lifecycle on the real context; it runs on the loop, like the store.
  engine::ProposalDeps deps;
  deps.store = store_.get();
  market::HyperliquidFeed* feed = feed_.get();
  deps.mid = [feed](const std::string& symbol) { return feed->get_mid(symbol); };
  deps.place = engine::place_with(signer_);
  deps.gate = &risk_->gate();
  risk::AutoApproveService* auto_approve = auto_approve_.get();
  deps.auto_approve_config = [auto_approve] { return *auto_approve->snapshot(); };
  deps.strategy_config = [](const std::string& id) { return persistence::get_strategy(id); };
  deps.mode = [] { return config::settings().MODE.get(); };
  deps.signing_status = [] { return context().signing_health().status; };
  Hub* hub = &hub_;
  deps.push = [hub](const std::string& type, const Json& data) { hub->broadcast(type, data); };
  deps.clock = trading::system_clock();
  proposals_ = std::make_unique<engine::ProposalService>(std::move(deps));
}

void Application::add_sequences() {
  // 1. Create or migrate the database (a blocking call: on a worker).
  lifecycle_.add_start("数据库", [this]() {
    return async::run_blocking(workers_.executor(), [] { persistence::init_db(); });
  });
  // 2. Restore the risk limits and the kill switch; 3. the global
  // auto-approval configuration (database reads: on a worker).
  lifecycle_.add_start("风控限额", [this]() {
    return async::run_blocking(workers_.executor(), [this] { risk_->load_config(); });
  });
  lifecycle_.add_start("自动审批配置", [this]() {
    return async::run_blocking(workers_.executor(), [this] { auto_approve_->load_config(); });
  });
  // 4. Restore the trading store (on the loop: the store belongs to it).
  lifecycle_.add_start("交易状态", sync_step([this] { store_->load_from_db(); }));
  // Keeps quillet.db current on its own while the workbench runs.
  lifecycle_.add_start("数据库空闲检查点", sync_step([this] {
    asio::co_spawn(loop_.context(), idle_checkpoint_.run(), asio::detached);
  }));
  // 5. The live feed as a background task, with the price tick and the
  // strategy engine as its actions.
  lifecycle_.add_start("行情", sync_step([this] {
    asio::co_spawn(loop_.context(), run_feed(), asio::detached);
  }));
  // 6-7. The health monitor, the position and expiry monitors.
  lifecycle_.add_start("健康巡检", sync_step([this] {
    asio::co_spawn(loop_.context(), health_->run(), asio::detached);
  }));
  lifecycle_.add_start("持仓与过期巡检", sync_step([this] {
    asio::co_spawn(loop_.context(), position_monitor_->monitor_positions(), asio::detached);
    asio::co_spawn(loop_.context(), expiry_monitor_->monitor_expiry(), asio::detached);
  }));
  // 8-10. The long/short-ratio fetcher, only with a key (its length at
  // most is printed, never the key).
  lifecycle_.add_start("LSR 数据", sync_step([this] {
    if (!lsr_->api_key().empty()) {
      logf("[main] LSR API key 已获取 ({} chars)，启动拉取", lsr_->api_key().size());
      lsr_->start();
    } else {
      log_line("[main] LSR API key 未设置 — 跳过 LSR 数据拉取");
    }
  }));
  // 11. The futures snapshot, then the snapshot recorder, only with a key.
  lifecycle_.add_start("Coinglass 合约市场", sync_step([this] {
    cg_snapshot_created_ = true;
    if (!cg_snapshot_->api_key().empty()) {
      log_line("[main] Coinglass API key 已获取，启动合约市场拉取");
      cg_snapshot_->start();
      recorder_->start();
    } else {
      log_line("[main] Coinglass API key 未设置 — 跳过 OI/费率数据拉取");
    }
  }));
  // 12. The markets and options fetchers, with the client's key as it is now.
  lifecycle_.add_start("Coinglass 扩展市场/期权", sync_step([this] {
    cg_markets_created_ = true;
    if (!cg_client_->api_key().empty()) {
      cg_markets_->start();
      cg_options_->start();
    } else {
      log_line("[main] Coinglass API key 未设置 — 跳过扩展市场/期权数据拉取");
    }
  }));
  // 13. The indicators fetcher, only with a key.
  lifecycle_.add_start("Coinglass 市场指标", sync_step([this] {
    cg_indicators_created_ = true;
    if (!cg_indicators_->api_key().empty()) {
      cg_indicators_->start();
    } else {
      log_line("[main] Coinglass API key 未设置 — 跳过市场指标拉取");
    }
  }));
  // The chat channels send keys in headers: say so once when one would
  // travel in the clear.
  lifecycle_.add_start("AI 助手", sync_step([] { ai::warn_cleartext_bases(); }));

  // Stop: tell the feed to stop, stop the fetchers, then cancel the feed's
  // task (closes the connection) and the monitors.
  lifecycle_.add_stop("行情", sync_step([this] { feed_->stop(); }));
  lifecycle_.add_stop("LSR 数据", sync_step([this] { lsr_->stop(); }));
  // Each Coinglass fetcher whose start step ran, in this order, then the
  // shared client.
  lifecycle_.add_stop("Coinglass 合约市场", sync_step([this] {
    if (cg_snapshot_created_) cg_snapshot_->stop();
  }));
  lifecycle_.add_stop("快照录制", sync_step([this] {
    if (recorder_->running()) recorder_->stop();
  }));
  lifecycle_.add_stop("Coinglass 扩展市场/期权", sync_step([this] {
    if (!cg_markets_created_) return;
    cg_markets_->stop();
    cg_options_->stop();
  }));
  lifecycle_.add_stop("Coinglass 市场指标", sync_step([this] {
    if (cg_indicators_created_) cg_indicators_->stop();
  }));
  lifecycle_.add_stop("Coinglass 客户端", sync_step([this] { cg_client_->close(); }));
  lifecycle_.add_stop("行情任务", sync_step([this] { feed_->cancel(); }));
  lifecycle_.add_stop("巡检任务", sync_step([this] {
    price_tick_->stop();
    health_->stop();
    position_monitor_->stop();
    expiry_monitor_->stop();
  }));
  // Requests to the chat channels still in flight end now.
  lifecycle_.add_stop("对话客户端", sync_step([this] { chat_->close(); }));
  // The candles closed since the last write go to the candle files.
  lifecycle_.add_stop("K 线文件", [this]() -> asio::awaitable<void> { return save_candle_files(feed_); });

  // Last, after every other stop step: fold the log into quillet.db, so that
  // after an orderly stop the main file alone is the whole database.
  lifecycle_.set_final_stop("数据库检查点", [this]() {
    idle_checkpoint_.stop();
    return async::run_blocking(workers_.executor(), [] { final_checkpoint(); });
  });
}

void Application::add_derivatives() {
  // The long/short-ratio cache, created idle; the last start step starts it
  // when there is a key, the stop sequence stops it after the feed.
  const config::Settings& s = config::settings();
  derivatives::LsrOptions lsr_options;
  lsr_options.base_url = s.COINGLASS_BASE.get();
  lsr_ = derivatives::LsrCache::init(s.COINGLASS_API_KEY.get(), loop_.executor(), workers_.executor(),
                                     std::move(lsr_options));
  // The Coinglass fetchers, idle likewise. The markets and options fetchers
  // call through the one rate-limited client (the process's limiter).
  derivatives::CgClientOptions client_options;
  client_options.base_url = s.COINGLASS_BASE.get();
  cg_client_ = std::make_shared<derivatives::CgClient>(workers_.executor(), std::move(client_options));
  derivatives::CgCacheOptions snapshot_options;
  snapshot_options.base_url = s.COINGLASS_BASE.get();
  cg_snapshot_ = derivatives::CgCache::init(s.COINGLASS_API_KEY.get(), loop_.executor(), workers_.executor(),
                                            std::move(snapshot_options));
  cg_markets_ = derivatives::MarketsCache::init(cg_client_, loop_.executor());
  cg_options_ = derivatives::OptionsCache::init(cg_client_, loop_.executor());
  derivatives::IndicatorsOptions indicators_options;
  indicators_options.base_url = s.COINGLASS_BASE.get();
  cg_indicators_ = derivatives::IndicatorsCache::init(s.COINGLASS_API_KEY.get(), loop_.executor(),
                                                      workers_.executor(), std::move(indicators_options));
  // The recorder reads the futures snapshot's coins and fetch time, both
  // safe to read from the worker that writes the day file.
  derivatives::SnapshotSource snapshot = [cache = cg_snapshot_] {
    return derivatives::SnapshotView{cache->coins(), cache->fetched_at()};
  };
  recorder_ = std::make_shared<derivatives::CoinGlassRecorder>(std::move(snapshot), persistence::data_dir(),
                                                               loop_.executor(), workers_.executor());
}

std::shared_ptr<const scanner::ScannerService> Application::scanner() const {
  std::lock_guard lock(scanner_mu_);
  return scanner_;
}

void Application::set_scanner(std::shared_ptr<const scanner::ScannerService> service) {
  std::lock_guard lock(scanner_mu_);
  scanner_ = std::move(service);
}

void Application::add_assistant() {
  chat_ = std::make_unique<ai::ChatService>([this] { return live_snapshot(); });
  ai::BriefingDeps bd;
  bd.chat = chat_.get();
  bd.snapshot = [this] { return live_snapshot(); };
  market::HyperliquidFeed* feed = feed_.get();
  bd.market_overview = [feed] { return trading::portfolio::market_overview(FeedMarketView(*feed)); };
  bd.blocking = workers_.executor();
  briefing_ = std::make_unique<ai::BriefingService>(std::move(bd));
  research_ = std::make_unique<ai::ResearchEnricher>(
      *chat_, [] { return config::settings().ORVEX_RESEARCH_TIMEOUT_S.get(); });
  // The snapshot's derivatives lines read the Coinglass caches as they are
  // at each chat turn.
  set_snapshot_derivatives([cache = cg_snapshot_] { return cache->coins(); },
                           [cache = cg_markets_] { return cache->view().liquidation; });
}

void Application::set_snapshot_derivatives(JsonReader coins, JsonReader liquidation) {
  coinglass_coins_ = std::move(coins);
  liquidation_ = std::move(liquidation);
}

std::string Application::live_snapshot() {
  FeedMarketView market(*feed_);
  ai::SnapshotSources src;
  src.market = &market;
  src.store = store_.get();
  risk::RiskService* risk = risk_.get();
  trading::Store* store = store_.get();
  src.risk_status = [risk, store] { return Json(risk->build_status(*store)); };
  src.coinglass_coins = coinglass_coins_;
  src.liquidation = liquidation_;
  return ai::build_snapshot(src);
}

execution::BalanceEntry Application::live_balance() const { return balance_source_(); }

void Application::set_balance_source(std::function<execution::BalanceEntry()> source) {
  balance_source_ = std::move(source);
}

std::uint16_t Application::listen(const std::string& host, std::uint16_t port) {
  std::uint16_t bound = server_->listen(host, port);
  security_->set_listener(host, bound);
  if (auto warning = exposure_warning(host, security_->auth_enabled())) log_line(*warning);
  return bound;
}

asio::awaitable<void> Application::startup() {
  bool ok = co_await lifecycle_.run_start();
  start_finished_ = true;
  if (!ok) {
    exit_code_ = 1;
    lag_watch_ = false;
    server_->stop();
    loop_.stop();
    co_return;
  }
  started_ = true;
  server_->start();
  // A stop asked for during the start runs once the start has finished, so
  // the stop sequence never races a half-done start step.
  if (stop_requested_) {
    stopping_ = true;
    co_await shutdown();
  }
}

asio::awaitable<void> Application::shutdown() {
  co_await lifecycle_.run_stop();
  lag_watch_ = false;
  server_->stop();
  loop_.stop();
}

asio::awaitable<void> Application::watch_loop_lag() {
  // Finds the first accidental blocking call on the loop.
  asio::steady_timer timer(loop_.context());
  while (lag_watch_) {
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    auto late = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - due);
    if (late.count() > 50) logf("[main] 事件循环延迟 {} ms", late.count());
  }
}

int Application::run(bool stop_on_signals) {
  auto guard = asio::make_work_guard(loop_.context());
  asio::co_spawn(loop_.context(), startup(), asio::detached);
  asio::co_spawn(loop_.context(), watch_loop_lag(), asio::detached);
  std::optional<asio::signal_set> signals;
  if (stop_on_signals) {
    signals.emplace(loop_.context(), SIGINT, SIGTERM);
    signals->async_wait([this](const std::error_code& ec, int) {
      if (!ec) request_stop();
    });
  }
  loop_.run();
  return exit_code_;
}

void Application::request_stop() {
  asio::post(loop_.context(), [this] {
    if (stopping_) return;
    if (!started_) {
      stop_requested_ = true;
      return;
    }
    stopping_ = true;
    asio::co_spawn(loop_.context(), shutdown(), asio::detached);
  });
}

int run_server(const std::string& host, int port, bool orderly_stop_on_signals,
               const std::function<void(bool listening)>& on_listen) {
  auto report = [&on_listen](bool listening) {
    if (on_listen) on_listen(listening);
  };
  try {
    load_dotenv(paths::application_root().dir / ".env");
    restore_stored_keys();
    config::init_settings();
  } catch (const std::exception& e) {
    logf("[main] 配置错误: {}", e.what());
    report(false);
    return 2;
  }
  if (port < 0 || port > 65535) {
    logf("[main] 端口无效: {}", port);
    report(false);
    return 2;
  }
  std::optional<Application> app;
  try {
    app.emplace();
  } catch (const std::exception& e) {
    logf("[main] 启动失败: {}", e.what());
    report(false);
    return 1;
  }
  try {
    app->listen(host, static_cast<std::uint16_t>(port));
  } catch (const std::exception& e) {
    logf("[main] 无法监听 {}:{}: {}", host, port, e.what());
    report(false);
    return 1;
  }
  report(true);
  return app->run(orderly_stop_on_signals);
}

}  // namespace orvex::app
