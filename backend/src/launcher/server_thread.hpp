#pragma once
// The launcher's server thread: started detached (the process ends with the
// window, not with the server), but watched until the server says whether it
// listens, so a server that cannot listen never gets a window opened on it.
#include <functional>
#include <string>

#include "launcher/launcher.hpp"

namespace orvex::launcher {

// Called by the server once: true when it listens, false when it never will.
using ListenReport = std::function<void(bool listening)>;
// Runs the server on the calling thread; returns its exit code.
using ServeFn = std::function<int(const ListenReport&)>;

// Starts `serve` on a detached thread and blocks until it reports whether it
// listens on `url`; a serve that returns or throws before reporting has not
// listened. When it does not listen, prints a line saying so and returns
// false: the caller exits non-zero. When serve returns after listening (the
// server stopped by itself, for example its start sequence failed), prints a
// line and calls `on_stopped` with the exit code on the server thread.
bool start_server(const std::string& url, ServeFn serve, const Sink& sink, std::function<void(int)> on_stopped);

}  // namespace orvex::launcher
