#include "launcher/server_thread.hpp"

#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

namespace orvex::launcher {
namespace {

// The one answer of the server thread; later reports are ignored.
class ListenOutcome {
 public:
  void report(bool listening) {
    if (reported_.exchange(true)) return;
    listened_.store(listening);
    promise_.set_value(listening);
  }
  bool listened() const { return listened_.load(); }
  std::future<bool> future() { return promise_.get_future(); }

 private:
  std::promise<bool> promise_;
  std::atomic<bool> reported_{false};
  std::atomic<bool> listened_{false};
};

}  // namespace

bool start_server(const std::string& url, ServeFn serve, const Sink& sink, std::function<void(int)> on_stopped) {
  auto outcome = std::make_shared<ListenOutcome>();
  std::future<bool> listening = outcome->future();
  std::thread([outcome, serve = std::move(serve), sink, on_stopped = std::move(on_stopped)] {
    int code = 1;
    try {
      code = serve([outcome](bool ok) { outcome->report(ok); });
    } catch (const std::exception& e) {
      sink(fmt::format("[orvex] 服务器线程异常结束: {}", e.what()));
    } catch (...) {
      sink("[orvex] 服务器线程异常结束");
    }
    outcome->report(false);  // ignored when it reported already
    if (!outcome->listened()) return;
    sink(fmt::format("[orvex] 服务器已停止（退出码 {}）", code));
    if (on_stopped) on_stopped(code);
  }).detach();
  if (listening.get()) return true;
  sink(fmt::format("[orvex] 服务器无法在 {} 监听，退出", url));
  return false;
}

}  // namespace orvex::launcher
