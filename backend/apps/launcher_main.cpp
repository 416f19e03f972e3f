// The program the user starts: prepares directories and environment, runs
// the server on a background thread and shows the workbench.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "app/application.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "launcher/display.hpp"
#include "launcher/launcher.hpp"
#include "launcher/server_thread.hpp"

namespace {

namespace fs = std::filesystem;

fs::path launcher_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

// The server thread is never joined, so the process must not run static
// destructors under it: flush what was printed and leave at once.
[[noreturn]] void leave(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main() {
  namespace launcher = orvex::launcher;
  const orvex::paths::AppRoot& root = orvex::paths::application_root();
  const launcher::LaunchPaths paths{root.dir, root.packaged, orvex::paths::user_data_dir(),
                                    launcher_dir()};

  launcher::LaunchResult prepared;
  try {
    prepared = launcher::prepare(paths);
  } catch (const launcher::LaunchError& e) {
    orvex::log_line(e.what());
    leave(1);
  } catch (const std::exception& e) {
    orvex::logf("[orvex] 启动失败: {}", e.what());
    leave(1);
  }

  // The server thread is never joined, but it is watched: a server that
  // cannot listen (address taken, unknown host name) ends the launcher with
  // an error instead of a window on nothing, and so does a server that stops
  // by itself later (its start sequence failed).
  const auto started = std::chrono::steady_clock::now();
  const auto sink = [](std::string_view line) { orvex::log_line(line); };
  auto serve = [host = prepared.host, port = prepared.port](const launcher::ListenReport& report) {
    return orvex::app::run_server(host, port, /*orderly_stop_on_signals=*/false, report);
  };
  if (!launcher::start_server(prepared.url, serve, sink, [](int code) { leave(code); })) {
    leave(1);
  }

  // Listening; the start sequence may still be running, so the window waits
  // out the rest of the usual 1.5 s (early requests queue on the socket).
  std::this_thread::sleep_until(started + std::chrono::milliseconds(1500));
  launcher::show_workbench(prepared.url, sink);
  leave(0);
}
