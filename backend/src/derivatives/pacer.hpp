#pragma once
// The pace of one fetcher's polling task: its generation (a stop, or a new
// start, makes every older task and every answer still in flight stale),
// and its sleeps, which a stop cuts short. Loop thread only.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "derivatives/cg_client.hpp"

namespace orvex::derivatives {

// What a fetcher's polling reads the time from and sleeps with; tests
// replace both to run schedules without waiting.
struct FetcherTiming {
  std::function<double()> clock;  // epoch seconds; the wall clock when empty
  SleepFn sleep;                  // a timer that stop cuts short when empty
};

class Pacer {
 public:
  Pacer(boost::asio::any_io_executor loop, SleepFn sleep) : loop_(std::move(loop)), sleep_(std::move(sleep)) {}

  // A new task: its generation.
  std::uint64_t begin();
  // Every task so far is stale; their sleeps end now.
  void end();
  std::uint64_t generation() const { return generation_; }
  bool current(std::uint64_t generation) const { return generation == generation_; }

  // Sleeps `seconds`; true when `generation` is still current afterwards.
  boost::asio::awaitable<bool> sleep(double seconds, std::uint64_t generation);

 private:
  boost::asio::any_io_executor loop_;
  SleepFn sleep_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
  std::uint64_t generation_ = 0;
};

// Epoch seconds of the wall clock.
double wall_clock_s();

}  // namespace orvex::derivatives
