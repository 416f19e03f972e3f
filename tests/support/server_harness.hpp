#pragma once
// Runs the real server in-process on 127.0.0.1 with an ephemeral port, a
// temporary data directory and a temporary HOME, for route tests.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/application.hpp"
#include "http_client.hpp"
#include "test_support.hpp"

namespace orvex::testing {

class ServerHarness {
 public:
  struct Options {
    // Front-end directory to serve; none when empty.
    std::optional<std::filesystem::path> frontend;
    // Extra environment for this server (restored afterwards).
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // The data directory (database, candle files); a fresh one when unset.
    // A later server on the same directory is a restart.
    std::optional<std::filesystem::path> data_dir;
    // Called after assembly, before the start sequence (add steps, routes...).
    std::function<void(app::Application&)> configure;
  };

  ServerHarness();
  explicit ServerHarness(Options options);
  ~ServerHarness();
  ServerHarness(const ServerHarness&) = delete;
  ServerHarness& operator=(const ServerHarness&) = delete;

  std::uint16_t port() const { return port_; }
  app::Application& app() { return *app_; }
  const TempDir& dir() const { return dir_; }
  // Stops the server (orderly stop sequence) and waits for it; idempotent.
  void stop();
  // Exit code of run(); valid after stop().
  int exit_code() const { return exit_code_; }

  HttpResult get(const std::string& target, const std::map<std::string, std::string>& headers = {}) {
    return http_request(port_, "GET", target, "", headers);
  }
  HttpResult post_json(const std::string& target, const Json& body) {
    return http_request(port_, "POST", target, dump_json(body), {{"content-type", "application/json"}});
  }
  HttpResult request(const std::string& method, const std::string& target, const std::string& body = "",
                     const std::map<std::string, std::string>& headers = {}) {
    return http_request(port_, method, target, body, headers);
  }

 private:
  TempDir dir_;
  ScopedEnv env_;
  std::unique_ptr<app::Application> app_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  int exit_code_ = 0;
};

}  // namespace orvex::testing
