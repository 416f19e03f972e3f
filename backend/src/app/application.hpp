#pragma once
// The server process: assembly (context, hub, routes, layers), the start and
// stop sequences, and serving on the one event loop.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/hub.hpp"
#include "app/idle_checkpoint.hpp"
#include "app/lifecycle.hpp"
#include "core/json.hpp"
#include "async/loop.hpp"
#include "http/server.hpp"

namespace orvex::market {
class HyperliquidFeed;
}
namespace orvex::trading {
class Store;
}
namespace orvex::execution {
class SigningAdapter;
struct BalanceEntry;
}
namespace orvex::derivatives {
class LsrCache;
class CoinGlassRecorder;
class CgClient;
class CgCache;
class MarketsCache;
class OptionsCache;
class IndicatorsCache;
}
namespace orvex::alerts {
class AlertNotifier;
}
namespace orvex::scanner {
class ScannerService;
}
namespace orvex::risk {
class RiskService;
class AutoApproveService;
}

namespace orvex::http {
class SecurityMiddleware;
}
namespace orvex::ai {
class ReviewCoach;
class ArtifactStore;
class ChatService;
class BriefingService;
class ResearchEnricher;
}
namespace orvex::engine {
class PositionCloser;
class ProposalService;
class StrategyEngine;
class PriceTick;
class HealthMonitor;
class PositionMonitor;
class ExpiryMonitor;
}

namespace orvex::app {

// The front-end directory: FRONTEND_DIST_DIR when set and non-empty,
// otherwise the first of `frontend/dist` under the application root and under
// the working directory that holds index.html; nullopt when none does.
std::optional<std::filesystem::path> resolve_frontend_dir();

class Application {
 public:
  // Assembles the application from the current settings and environment.
  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  async::EventLoop& loop() { return loop_; }
  async::WorkerPool& workers() { return workers_; }
  Hub& hub() { return hub_; }
  Lifecycle& lifecycle() { return lifecycle_; }
  http::Server& server() { return *server_; }
  alerts::AlertNotifier& alerts() { return *alerts_; }
  risk::RiskService& risk() { return *risk_; }
  risk::AutoApproveService& auto_approve() { return *auto_approve_; }
  // Every close of a position goes through it (see engine/position_closer.hpp).
  engine::PositionCloser& closer() { return *closer_; }
  engine::ProposalService& proposals() { return *proposals_; }
  const std::optional<std::filesystem::path>& frontend_dir() const { return frontend_dir_; }
  http::SecurityMiddleware& security() { return *security_; }
  // The long/short-ratio cache, created idle at assembly; polling only with
  // a Coinglass key.
  derivatives::LsrCache& lsr() { return *lsr_; }
  // The trade review coach, created without a model: until a completion is
  // wired in (ReviewCoach::set_completion, before the start) every review
  // request answers 503.
  const std::shared_ptr<ai::ReviewCoach>& review() const { return review_; }
  // Chart artifacts under `artifacts/` in the data directory.
  const std::shared_ptr<ai::ArtifactStore>& artifacts() const { return artifacts_; }
  // The market scanners' service (ICT radar, options radar), created at
  // assembly; it has no task of its own, so nothing to start or stop. Any
  // thread. Tests may replace it before the start.
  std::shared_ptr<const scanner::ScannerService> scanner() const;
  void set_scanner(std::shared_ptr<const scanner::ScannerService> service);
  // The snapshot recorder, created idle at assembly; recording only with a
  // Coinglass key. Its day files are readable either way.
  derivatives::CoinGlassRecorder& recorder() { return *recorder_; }
  // The Coinglass client (the rate-limited one of the markets and options
  // fetchers) and the fetchers, created idle at assembly; the start
  // sequence starts those with a key.
  derivatives::CgClient& cg_client() { return *cg_client_; }
  derivatives::CgCache& cg_snapshot() { return *cg_snapshot_; }
  derivatives::MarketsCache& cg_markets() { return *cg_markets_; }
  derivatives::OptionsCache& cg_options() { return *cg_options_; }
  derivatives::IndicatorsCache& cg_indicators() { return *cg_indicators_; }
  // The AI assistant: chat channels (also the engine's research note) and
  // the market briefing.
  ai::ChatService& chat() { return *chat_; }
  ai::BriefingService& briefing() { return *briefing_; }

  // The Coinglass readers of the assistant's live snapshot: the futures
  // snapshot's coin records and the markets cache's liquidation ranking.
  // Unset (or answering null) leaves the derivatives lines out. Set before
  // the start; called on the loop.
  using JsonReader = std::function<std::shared_ptr<const Json>()>;
  void set_snapshot_derivatives(JsonReader coins, JsonReader liquidation);
  // The live snapshot the assistant sends with every chat turn (loop thread).
  std::string live_snapshot();

  // The exchange balance that live mode shows as equity: blocks, so worker
  // threads only. execution::fetch_hl_balance unless replaced (tests
  // replace it before the start).
  execution::BalanceEntry live_balance() const;
  void set_balance_source(std::function<execution::BalanceEntry()> source);

  // The environment file that the mode switch rewrites: the application
  // root's `.env`, the one the settings load, so a switched mode survives a
  // restart. Tests point it elsewhere before the start.
  std::filesystem::path env_file() const { return env_file_; }
  void set_env_file(std::filesystem::path file) { env_file_ = std::move(file); }

  // Binds the listening socket (HOST may be a host name); returns the bound
  // port. Throws std::runtime_error when it cannot listen.
  // Tells the security layer where it listens (the Host check applies on a
  // loopback address) and prints the one warning when a non-loopback address
  // has no API_TOKEN.
  std::uint16_t listen(const std::string& host, std::uint16_t port);

  // Runs the start sequence, then serves on the calling thread (which becomes
  // the loop thread) until request_stop(). With `stop_on_signals`, SIGINT and
  // SIGTERM request the orderly stop. Returns 0, or 1 when the start failed.
  int run(bool stop_on_signals);

  // Any thread: whether the start sequence has finished (true also when it
  // failed), so a caller can wait for the database and the store to exist.
  bool start_finished() const { return start_finished_.load(); }

  // Any thread: runs the stop sequence on the loop, closes every connection
  // and ends run().
  void request_stop();

 private:
  boost::asio::awaitable<void> startup();
  boost::asio::awaitable<void> shutdown();
  boost::asio::awaitable<void> watch_loop_lag();
  boost::asio::awaitable<void> run_feed();
  static boost::asio::awaitable<void> save_candle_files(std::shared_ptr<market::HyperliquidFeed> feed);
  void add_guard_rails();
  void add_proposals();
  void add_sequences();
  void add_derivatives();
  void add_live_loop();
  void add_assistant();

  async::EventLoop loop_;
  async::WorkerPool workers_;
  IdleCheckpoint idle_checkpoint_;
  std::shared_ptr<market::HyperliquidFeed> feed_;
  std::shared_ptr<trading::Store> store_;
  std::shared_ptr<execution::SigningAdapter> signer_;
  Hub hub_;
  std::unique_ptr<alerts::AlertNotifier> alerts_;
  std::unique_ptr<risk::RiskService> risk_;
  std::unique_ptr<risk::AutoApproveService> auto_approve_;
  std::unique_ptr<engine::PositionCloser> closer_;
  std::unique_ptr<engine::ProposalService> proposals_;
  std::shared_ptr<derivatives::LsrCache> lsr_;
  std::shared_ptr<ai::ReviewCoach> review_;
  std::shared_ptr<ai::ArtifactStore> artifacts_;
  mutable std::mutex scanner_mu_;
  std::shared_ptr<const scanner::ScannerService> scanner_;
  std::shared_ptr<derivatives::CoinGlassRecorder> recorder_;
  std::shared_ptr<derivatives::CgClient> cg_client_;
  std::shared_ptr<derivatives::CgCache> cg_snapshot_;
  std::shared_ptr<derivatives::MarketsCache> cg_markets_;
  std::shared_ptr<derivatives::OptionsCache> cg_options_;
  std::shared_ptr<derivatives::IndicatorsCache> cg_indicators_;
  // Which Coinglass start steps ran: the stop sequence stops only those.
  bool cg_snapshot_created_ = false;
  bool cg_markets_created_ = false;
  bool cg_indicators_created_ = false;
  std::unique_ptr<ai::ChatService> chat_;
  std::unique_ptr<ai::BriefingService> briefing_;
  std::unique_ptr<ai::ResearchEnricher> research_;
  JsonReader coinglass_coins_;
  JsonReader liquidation_;
  // The live loop; members so they outlive their tasks.
  std::shared_ptr<engine::StrategyEngine> strategy_engine_;
  std::unique_ptr<engine::PriceTick> price_tick_;
  std::unique_ptr<engine::HealthMonitor> health_;
  std::unique_ptr<engine::PositionMonitor> position_monitor_;
  std::unique_ptr<engine::ExpiryMonitor> expiry_monitor_;
  std::function<execution::BalanceEntry()> balance_source_;
  Lifecycle lifecycle_;
  std::optional<std::filesystem::path> frontend_dir_;
  std::filesystem::path env_file_;
  std::shared_ptr<http::SecurityMiddleware> security_;
  std::unique_ptr<http::Server> server_;
  int exit_code_ = 0;
  bool started_ = false;         // the start sequence has finished
  std::atomic<bool> start_finished_{false};
  bool stop_requested_ = false;  // a stop came in while starting
  bool stopping_ = false;
  bool lag_watch_ = true;
};

// Loads the environment file, restores stored keys, builds the settings and
// runs the server on the calling thread until the process ends or a signal
// asks for the orderly stop. Returns a non-zero exit code if the start failed.
// `on_listen`, when given, is called once: true as soon as the server
// listens, false when it never will (configuration error, invalid port, an
// address that cannot be resolved or bound).
int run_server(const std::string& host, int port, bool orderly_stop_on_signals,
               const std::function<void(bool listening)>& on_listen = {});

}  // namespace orvex::app
