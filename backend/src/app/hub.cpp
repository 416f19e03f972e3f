#include "app/hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"

namespace orvex::app {

namespace asio = boost::asio;

std::string push_envelope(const std::string& type, const Json& data, std::int64_t ts) {
  Json env;
  env["type"] = type;
  env["ts"] = ts;
  env["data"] = data;
  return dump_json(env);
}

asio::awaitable<void> Hub::serve(std::shared_ptr<http::WsConnection> conn) {
  std::uint64_t id = conn->id();
  connect(conn);
  for (;;) {
    std::optional<std::string> msg = co_await conn->receive();
    if (!msg) break;
  }
  disconnect(id);
}

void Hub::connect(std::shared_ptr<http::WsConnection> conn) {
  std::uint64_t id = conn->id();
  auto client = std::make_shared<Client>();
  client->conn = std::move(conn);
  clients_[id] = std::move(client);
}

void Hub::disconnect(std::uint64_t conn_id) {
  auto it = clients_.find(conn_id);
  if (it == clients_.end()) return;
  std::shared_ptr<Client> client = it->second;
  remove(client);
}

void Hub::remove(const std::shared_ptr<Client>& client) {
  if (client->removed) return;
  client->removed = true;
  client->backlog.clear();
  auto it = clients_.find(client->conn->id());
  if (it != clients_.end() && it->second == client) clients_.erase(it);
}

void Hub::broadcast(const std::string& type, const Json& data) {
  std::string text;
  try {
    text = push_envelope(type, data, now_ms());
  } catch (...) {
    return;  // a push that cannot be serialised is dropped, never thrown at the caller
  }
  if (loop_.on_loop_thread()) {
    enqueue(std::move(text));
  } else {
    asio::post(loop_.context(), [this, t = std::move(text)]() mutable { enqueue(std::move(t)); });
  }
}

void Hub::enqueue(std::string text) {
  if (clients_.empty()) return;
  auto shared = std::make_shared<const std::string>(std::move(text));
  // A snapshot: a sender may start, fail and remove its client right here.
  std::vector<std::shared_ptr<Client>> targets;
  targets.reserve(clients_.size());
  for (const auto& [id, client] : clients_) targets.push_back(client);
  for (const auto& client : targets) {
    if (client->removed) continue;
    if (client->backlog.size() >= kMaxBacklog) {
      logf("[main] /ws 客户端推送积压超过 {} 条，已断开（客户端重连后重新读取状态）", kMaxBacklog);
      remove(client);
      client->conn->close();  // ends its pending send and its reader
      continue;
    }
    client->backlog.push_back(shared);
    if (!client->sending) {
      client->sending = true;
      asio::co_spawn(loop_.context(), send_backlog(client), asio::detached);
    }
  }
}

asio::awaitable<void> Hub::send_backlog(std::shared_ptr<Client> client) {
  while (!client->removed && !client->backlog.empty()) {
    std::string text = *client->backlog.front();
    client->backlog.pop_front();
    bool ok = false;
    try {
      ok = co_await client->conn->send_text(std::move(text));
    } catch (...) {
      ok = false;
    }
    if (!ok) remove(client);
  }
  client->sending = false;
}

}  // namespace orvex::app
