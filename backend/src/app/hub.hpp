#pragma once
// The push hub of /ws: every connected client gets every push, in order.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "async/loop.hpp"
#include "core/json.hpp"
#include "http/websocket.hpp"

namespace orvex::app {

class Hub {
 public:
  // Pushes a client may have waiting behind the one being sent to it. A
  // client that falls further behind is dropped: it reconnects and re-reads
  // the state, instead of holding ever more memory and getting ever staler
  // pushes. At a few pushes per price update this is well over ten seconds
  // of pushes.
  static constexpr std::size_t kMaxBacklog = 256;

  explicit Hub(async::EventLoop& loop) : loop_(loop) {}
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The /ws endpoint after the handshake: registers the client, reads and
  // discards what it sends, unregisters it when it goes. Loop thread.
  boost::asio::awaitable<void> serve(std::shared_ptr<http::WsConnection> conn);

  // Loop thread.
  void connect(std::shared_ptr<http::WsConnection> conn);
  void disconnect(std::uint64_t conn_id);  // an unknown id is ignored
  std::size_t client_count() const { return clients_.size(); }

  // Any thread; never fails. Builds the envelope {type, ts, data} now and
  // hands it to the loop, which appends it to the backlog of every client
  // connected at that moment. Each client has its own sender that sends its
  // backlog in order, one push at a time, so a slow client never delays the
  // others. A client whose send fails, or whose backlog would exceed
  // kMaxBacklog, is closed and removed.
  void broadcast(const std::string& type, const Json& data);

 private:
  struct Client {
    std::shared_ptr<http::WsConnection> conn;
    std::deque<std::shared_ptr<const std::string>> backlog;  // one text shared by all clients
    bool sending = false;
    bool removed = false;
  };

  void enqueue(std::string text);
  void remove(const std::shared_ptr<Client>& client);
  boost::asio::awaitable<void> send_backlog(std::shared_ptr<Client> client);

  async::EventLoop& loop_;
  std::map<std::uint64_t, std::shared_ptr<Client>> clients_;
};

// The envelope text of one push.
std::string push_envelope(const std::string& type, const Json& data, std::int64_t ts);

}  // namespace orvex::app
