// orvex-replay: the exchange's WebSocket and info endpoint served offline
// from candle files (see replay/replay_server.hpp).
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "async/loop.hpp"
#include "core/clock.hpp"
#include "core/pyfmt.hpp"
#include "replay/args.hpp"
#include "replay/replay_server.hpp"
#include "replay/timeline.hpp"

namespace {

int usage_error(const std::string& message) {
  std::fprintf(stderr, "orvex-replay: %s\n\n%s", message.c_str(), orvex::replay::usage_text().c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvex::replay;
  // Whoever started it may stop reading standard output after the first
  // line; a later write must not end the replay.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ReplayConfig cfg;
  try {
    cfg = parse_args(args);
  } catch (const UsageError& e) {
    return usage_error(e.what());
  }
  if (cfg.help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }

  std::vector<CoinCandles> coins;
  std::size_t shortest = SIZE_MAX;
  for (const auto& [coin, file] : cfg.data) {
    try {
      coins.push_back(load_candles(coin, file));
    } catch (const std::exception& e) {
      return usage_error(e.what());
    }
    shortest = std::min(shortest, coins.back().k.t.size());
  }
  // By default enough history for the engine's longest 5-minute window.
  const std::size_t start = cfg.start.value_or(std::min(kDefaultStart, shortest - 1));
  if (start >= shortest)
    return usage_error("--start " + std::to_string(start) + " leaves nothing to stream: the shortest file has " +
                       std::to_string(shortest) + " candles");

  orvex::async::EventLoop loop;
  orvex::async::WorkerPool workers(1);
  ReplayServer server(loop, workers, Timeline(std::move(coins), start, orvex::now_ms()), cfg.speed);
  std::uint16_t port = 0;
  try {
    port = server.listen(cfg.port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvex-replay: cannot listen on 127.0.0.1:%u: %s\n", static_cast<unsigned>(cfg.port),
                 e.what());
    return 1;
  }
  std::printf("ws://127.0.0.1:%u/ws http://127.0.0.1:%u/info\n", static_cast<unsigned>(port),
              static_cast<unsigned>(port));
  std::fflush(stdout);
  const std::string started = fmt::format("[replay] {} coin(s), streaming from candle {} at {} candle(s) per second\n",
                                         cfg.data.size(), start, orvex::pyfmt::repr(cfg.speed));
  std::fputs(started.c_str(), stderr);

  boost::asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    server.stop();
    loop.stop();
  });
  server.start();
  loop.run();
  workers.join();
  return 0;
}
