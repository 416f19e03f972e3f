#include "app/application.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <stdexcept>
#include <system_error>

#include "alerts/alert_notifier.hpp"
#include "app/context.hpp"
#include "app/routes.hpp"
#include "app/security_setup.hpp"
#include "app/stored_keys.hpp"
#include "config/settings.hpp"
#include "execution/signing_adapter.hpp"
#include "http/security_middleware.hpp"
#include "market/feed.hpp"
#include "persistence/db.hpp"
#include "persistence/schema.hpp"
#include "risk/auto_approve_service.hpp"
#include "risk/risk_service.hpp"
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
  add_guard_rails();
  add_sequences();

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
  // The price tick and the strategy engine join as the feed's update and
  // candle-close actions when their subsystems arrive.
  std::shared_ptr<market::HyperliquidFeed> feed = feed_;
  co_await feed->run();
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
  // 5-6. The live feed as a background task.
  lifecycle_.add_start("行情", sync_step([this] {
    asio::co_spawn(loop_.context(), run_feed(), asio::detached);
  }));

  // Stop: tell the feed to stop, then cancel its task (closes the connection).
  lifecycle_.add_stop("行情", sync_step([this] { feed_->stop(); }));
  lifecycle_.add_stop("行情任务", sync_step([this] { feed_->cancel(); }));
  // The candles closed since the last write go to the candle files.
  lifecycle_.add_stop("K 线文件", [this]() -> asio::awaitable<void> { return save_candle_files(feed_); });

  // Last, after every other stop step: fold the log into quillet.db, so that
  // after an orderly stop the main file alone is the whole database.
  lifecycle_.set_final_stop("数据库检查点", [this]() {
    idle_checkpoint_.stop();
    return async::run_blocking(workers_.executor(), [] { final_checkpoint(); });
  });
}

std::uint16_t Application::listen(const std::string& host, std::uint16_t port) {
  std::uint16_t bound = server_->listen(host, port);
  security_->set_listener(host, bound);
  if (auto warning = exposure_warning(host, security_->auth_enabled())) log_line(*warning);
  return bound;
}

asio::awaitable<void> Application::startup() {
  bool ok = co_await lifecycle_.run_start();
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
