/*
 * Implements the generation counter and the cancellable sleep that each fetcher's polling task
 * checks to learn whether it is still current.
 */
#include "derivatives/pacer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "core/clock.hpp"

namespace orvex::derivatives {

namespace asio = boost::asio;

double wall_clock_s() { return static_cast<double>(now_ms()) / 1000.0; }

std::uint64_t Pacer::begin() {
  if (timer_) timer_->cancel();
  timer_ = std::make_shared<asio::steady_timer>(loop_);
  return ++generation_;
}

void Pacer::end() {
  ++generation_;
  if (timer_) timer_->cancel();
  timer_.reset();
}

asio::awaitable<bool> Pacer::sleep(double seconds, std::uint64_t generation) {
  if (generation != generation_) co_return false;
  if (sleep_) {
    co_await sleep_(seconds);
  } else if (std::shared_ptr<asio::steady_timer> timer = timer_) {
    timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(seconds > 0 ? seconds : 0.0)));
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return generation == generation_;
}

}  // namespace orvex::derivatives
