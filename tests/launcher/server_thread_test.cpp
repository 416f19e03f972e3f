// The launcher watches its server thread: no window on a server that cannot
// listen, and an exit when the server stops by itself.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "launcher/server_thread.hpp"
#include "test_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::launcher::ListenReport;

const std::string kUrl = "http://localhost:8000";
const std::string kCannotListen = "[orvex] 服务器无法在 http://localhost:8000 监听，退出";

// Lines printed from any thread.
class Lines {
 public:
  orvex::launcher::Sink sink() {
    return [this](std::string_view l) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(l);
    };
  }
  std::vector<std::string> get() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(StartServer, AServerThatDoesNotListenGetsNoWindow) {
  struct Case {
    std::string name;
    std::function<int(const ListenReport&)> serve;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {"reports it cannot listen",
       [](const ListenReport& report) {
         report(false);
         return 1;
       },
       {kCannotListen}},
      {"returns without reporting", [](const ListenReport&) { return 2; }, {kCannotListen}},
      {"throws", [](const ListenReport&) -> int { throw std::runtime_error("bad settings"); },
       {"[orvex] 服务器线程异常结束: bad settings", kCannotListen}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    std::atomic<bool> stopped_called{false};
    EXPECT_FALSE(orvex::launcher::start_server(kUrl, c.serve, lines.sink(), [&](int) { stopped_called = true; }));
    EXPECT_EQ(lines.get(), c.lines);
    EXPECT_FALSE(stopped_called);
  }
}

TEST(StartServer, AListeningServerThatStopsLaterEndsTheLauncher) {
  Lines lines;
  std::promise<void> finish;
  std::shared_future<void> finished = finish.get_future().share();
  std::promise<int> stopped;
  auto serve = [finished](const ListenReport& report) {
    report(true);
    finished.wait();  // the start sequence, which fails
    return 1;
  };
  EXPECT_TRUE(orvex::launcher::start_server(kUrl, serve, lines.sink(), [&](int code) { stopped.set_value(code); }));
  EXPECT_TRUE(lines.get().empty());
  finish.set_value();
  auto result = stopped.get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(result.get(), 1);
  EXPECT_EQ(lines.get(), (std::vector<std::string>{"[orvex] 服务器已停止（退出码 1）"}));
}

// ------------------------------------------------ the launcher program itself

// A listening socket on 127.0.0.1 that keeps its port taken.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct ProgramRun {
  std::optional<int> exit_code;  // nullopt: still running when given up on (then killed)
  std::string output;
};

// Runs the program with exactly `env`, collecting its output until it exits.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& env, std::chrono::seconds limit) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<std::string> args{program};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("cannot start " + program);
  }
  // The reader ends when the program (and every copy of the pipe) is gone.
  auto output = std::async(std::launch::async, [fd = pipe_fds[0]] {
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  });
  ProgramRun run;
  int status = 0;
  bool exited = orvex::testing::eventually(
      [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  if (exited) {
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  run.output = output.get();
  return run;
}

TEST(LauncherProgram, ExitsWithAnErrorWhenItsServerCannotListen) {
  orvex::testing::TempDir tmp;
  fs::create_directories(tmp / "app");
  fs::create_directories(tmp / "home");
  TakenPort taken;
  const std::string port = std::to_string(taken.port());
  std::vector<std::string> env = {
      "HOME=" + (tmp / "home").string(),
      "ORVEX_APP_ROOT=" + (tmp / "app").string(),
      "NO_BROWSER=1",
      "HOST=127.0.0.1",
      "PORT=" + port,
      "HL_WS_URL=ws://127.0.0.1:9/ws",
  };
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);

  // Without the check it would sleep until Ctrl+C, serving nothing.
  ProgramRun run = run_program(ORVEX_LAUNCHER_PROGRAM, env, 60s);
  ASSERT_TRUE(run.exit_code) << "still running after 60 s:\n" << run.output;
  EXPECT_EQ(*run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("[main] 无法监听 127.0.0.1:" + port + ": "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("[orvex] 服务器无法在 http://127.0.0.1:" + port + " 监听，退出"), std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("NO_BROWSER=1，跳过窗口启动"), std::string::npos) << run.output;
}

}  // namespace
