#pragma once
// orvex-replay run as a child process, for the tests that need the offline
// exchange (ORVEX_REPLAY_PATH is the built program, compiled in by CMake).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.hpp"

extern char** environ;

namespace orvex::testing {

// orvex-replay as a child process: standard output on a pipe, standard
// error in a file.
class ReplayProcess {
 public:
  explicit ReplayProcess(const std::vector<std::string>& args, std::string program = ORVEX_REPLAY_PATH) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    out_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const std::string err = (dir_ / "stderr").string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
  }

  ~ReplayProcess() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // The first line on standard output, without its newline; nullopt when
  // none came within `timeout` or the output ended first.
  std::optional<std::string> first_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char ch = 0;
      if (::read(out_, &ch, 1) != 1) return std::nullopt;
      if (ch == '\n') return line;
      line += ch;
    }
  }

  // Sends `sig` and waits for the exit; the exit status, or -1 when it was
  // ended by a signal or did not end within `timeout`.
  int stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    ::kill(pid_, sig);
    return wait(timeout);
  }

  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    int status = 0;
    const bool ended = eventually(
        [&] {
          const pid_t r = ::waitpid(pid_, &status, WNOHANG);
          return r == pid_;
        },
        timeout);
    if (!ended) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string err() const { return orvex::testing::read_file(dir_ / "stderr"); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
};

// The port of a first line, after checking its exact form.
inline std::optional<std::uint16_t> port_of(const std::optional<std::string>& line) {
  static const std::regex form(R"(ws://127\.0\.0\.1:(\d+)/ws http://127\.0\.0\.1:(\d+)/info)");
  std::smatch m;
  if (!line || !std::regex_match(*line, m, form) || m[1] != m[2]) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}


}  // namespace orvex::testing
