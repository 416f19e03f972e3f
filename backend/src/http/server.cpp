// The only file of the frame that includes Beast.
#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <array>
#include <exception>
#include <vector>

#include "core/log.hpp"
#include "http/validation.hpp"

namespace orvex::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kWriteTimeout{30};

class BeastWsConnection : public WsConnection, public std::enable_shared_from_this<BeastWsConnection> {
 public:
  BeastWsConnection(beast::tcp_stream stream, std::uint64_t id, std::chrono::seconds send_timeout)
      : ws_(std::move(stream)), send_timer_(ws_.get_executor()), id_(id), send_timeout_(send_timeout) {}

  awaitable<bool> accept(bhttp::request<bhttp::string_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(1024 * 1024);
    auto [ec] = co_await ws_.async_accept(req, use_tuple);
    co_return !ec;
  }

  awaitable<bool> send_text(std::string text) override {
    if (closed_) co_return false;
    ws_.text(true);
    send_timer_.expires_after(send_timeout_);
    std::weak_ptr<BeastWsConnection> weak = weak_from_this();
    send_timer_.async_wait([weak](const beast::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->close();
    });
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), use_tuple);
    send_timer_.cancel();
    if (ec) {
      close();
      co_return false;
    }
    co_return true;
  }

  awaitable<std::optional<std::string>> receive() override {
    if (closed_) co_return std::nullopt;
    read_buf_.clear();
    auto [ec, n] = co_await ws_.async_read(read_buf_, use_tuple);
    if (ec) co_return std::nullopt;
    if (!ws_.got_text()) {
      close();
      co_return std::nullopt;
    }
    co_return beast::buffers_to_string(read_buf_.data());
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    send_timer_.cancel();
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  std::uint64_t id() const override { return id_; }

 private:
  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer send_timer_;
  beast::flat_buffer read_buf_;
  std::uint64_t id_;
  std::chrono::seconds send_timeout_;
  bool closed_ = false;
};

// The open connections, each with how to close it at stop. Shared with the
// sessions so that a session frame destroyed after the server (when the
// loop's context goes) can still remove its entry safely.
using Closers = std::map<std::uint64_t, std::function<void()>>;

// One session's entry in the closers: present exactly as long as the session
// coroutine's frame, however that ends (return, exception, destruction).
class CloserEntry {
 public:
  CloserEntry(std::shared_ptr<Closers> closers, std::uint64_t id, std::function<void()> close)
      : closers_(std::move(closers)), id_(id) {
    (*closers_)[id_] = std::move(close);
  }
  ~CloserEntry() { closers_->erase(id_); }
  CloserEntry(const CloserEntry&) = delete;
  CloserEntry& operator=(const CloserEntry&) = delete;
  void replace(std::function<void()> close) { (*closers_)[id_] = std::move(close); }

 private:
  std::shared_ptr<Closers> closers_;
  std::uint64_t id_;
};

Response error_response(std::exception_ptr failure, const std::string& method, const std::string& path) {
  try {
    std::rethrow_exception(failure);
  } catch (const HttpError& e) {
    return Response::error(e.status(), e.detail());
  } catch (const ValidationError& e) {
    return Response::json(e.to_json(), 422);
  } catch (const std::exception& e) {
    logf("[http] {} {} 处理失败: {}", method, path, e.what());
  } catch (...) {
    logf("[http] {} {} 处理失败: 未知错误", method, path);
  }
  return Response::error(500, "Internal Server Error");
}

Request to_request(const bhttp::request<bhttp::string_body>& msg, const std::string& remote) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  auto parsed = parse_target(req.target);
  if (!parsed) throw HttpError(400, "Bad Request");
  req.path = std::move(parsed->path);
  req.query = std::move(parsed->query);
  for (const auto& field : msg) {
    std::string name(field.name_string());
    auto it = req.headers.find(name);
    if (it == req.headers.end()) {
      req.headers.emplace(std::move(name), std::string(field.value()));
    } else {
      it->second += ", " + std::string(field.value());
    }
  }
  req.body = msg.body();
  req.remote_addr = remote;
  return req;
}

bhttp::response<bhttp::string_body> to_beast(Response res, unsigned version, bool keep_alive, bool head) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
  out.reason(std::string(reason_phrase(res.status)));
  out.set(bhttp::field::server, "orvex");
  for (const auto& [k, v] : res.headers) out.set(k, v);
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  if (head) out.body().clear();
  return out;
}

// The wire form of an answer; an answer that cannot be put on the wire (a
// header value Beast refuses) becomes a plain 500, so the client still hears
// back.
bhttp::response<bhttp::string_body> answer_for(Response res, unsigned version, bool keep_alive, bool head) {
  try {
    return to_beast(std::move(res), version, keep_alive, head);
  } catch (const std::exception& e) {
    logf("[http] 无法发送响应: {}", e.what());
  }
  return to_beast(Response::error(500, "Internal Server Error"), version, keep_alive, head);
}

}  // namespace

struct Server::Impl {
  Impl(async::EventLoop& l, async::WorkerPool& w, Router r, std::vector<std::shared_ptr<Layer>> ls,
       ServerOptions o)
      : loop(l), workers(w), router(std::move(r)), layers(std::move(ls)), options(o), acceptor(l.context()) {}

  async::EventLoop& loop;
  async::WorkerPool& workers;
  Router router;
  std::vector<std::shared_ptr<Layer>> layers;
  ServerOptions options;
  tcp::acceptor acceptor;
  std::map<std::string, WsHandler> ws_handlers;
  UpgradeGuard upgrade_guard;
  std::shared_ptr<Closers> closers = std::make_shared<Closers>();
  std::uint64_t next_id = 0;
  bool stopping = false;

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) {
        if (stopping || !acceptor.is_open()) co_return;
        continue;
      }
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::uint64_t id = ++next_id;
      asio::co_spawn(loop.context(), session(std::move(socket), id), asio::detached);
    }
  }

  awaitable<void> session(tcp::socket socket, std::uint64_t id) {
    beast::error_code ec0;
    auto endpoint = socket.remote_endpoint(ec0);
    std::string remote = ec0 ? std::string("127.0.0.1") : endpoint.address().to_string();
    beast::tcp_stream stream(std::move(socket));
    // Declared after the stream, so it is gone before the stream it points to.
    CloserEntry closer(closers, id, [&stream] {
      beast::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream.socket().close(ec);
    });
    beast::flat_buffer buf;
    bool keep_alive = true;
    while (keep_alive && !stopping) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(32 * 1024);
      parser.body_limit(options.body_limit);
      stream.expires_after(options.idle_timeout);
      auto [ec, n] = co_await bhttp::async_read_header(stream, buf, parser, use_tuple);
      if (ec == bhttp::error::body_limit) {
        // The declared length is over the limit: refuse before buffering.
        co_await refuse_oversized(stream);
        break;
      }
      if (ec) break;

      if (websocket::is_upgrade(parser.get())) {
        auto target = parse_target(parser.get().target());
        auto it = target ? ws_handlers.find(target->path) : ws_handlers.end();
        if (it != ws_handlers.end()) {
          std::optional<Response> refusal = guard_upgrade(parser.get(), remote);
          if (refusal) {
            auto out = to_beast(std::move(*refusal), parser.get().version(), false, false);
            stream.expires_after(kWriteTimeout);
            co_await bhttp::async_write(stream, out, use_tuple);
            break;
          }
          WsHandler handler = it->second;
          stream.expires_never();
          auto conn = std::make_shared<BeastWsConnection>(std::move(stream), id, options.ws_send_timeout);
          std::weak_ptr<BeastWsConnection> weak = conn;
          closer.replace([weak] {
            if (auto c = weak.lock()) c->close();
          });
          bool accepted = co_await conn->accept(parser.release());
          std::shared_ptr<WsConnection> app_conn = conn;
          if (accepted) co_await serve_websocket(std::move(handler), std::move(app_conn));
          conn->close();
          co_return;
        }
      }

      if (parser.get()[bhttp::field::expect] == "100-continue") {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser.get().version()};
        stream.expires_after(kWriteTimeout);
        auto [wec, wn] = co_await bhttp::async_write(stream, cont, use_tuple);
        if (wec) break;
      }
      if (!parser.is_done()) {
        stream.expires_after(options.idle_timeout);
        auto [rec, rn] = co_await bhttp::async_read(stream, buf, parser, use_tuple);
        if (rec == bhttp::error::body_limit) {
          co_await refuse_oversized(stream);
          break;
        }
        if (rec) break;
      }

      const auto& msg = parser.get();
      keep_alive = msg.keep_alive();
      bool head = msg.method() == bhttp::verb::head;
      unsigned version = msg.version();
      Response res;
      bool parsed = true;
      Request req;
      try {
        req = to_request(msg, remote);
      } catch (const HttpError& e) {
        parsed = false;
        res = Response::error(e.status(), e.detail());
      }
      if (parsed) res = co_await answer(std::move(req));
      auto out = answer_for(std::move(res), version, keep_alive, head);
      stream.expires_after(kWriteTimeout);
      auto [wec, wn] = co_await bhttp::async_write(stream, out, use_tuple);
      if (wec) break;
    }
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
  }

  // The WebSocket handler must not take the session down with it: the
  // connection is closed by the caller either way.
  awaitable<void> serve_websocket(WsHandler handler, std::shared_ptr<WsConnection> conn) {
    try {
      co_await handler(std::move(conn));
    } catch (const std::exception& e) {
      logf("[http] WebSocket 处理失败: {}", e.what());
    } catch (...) {
      logf("[http] WebSocket 处理失败: 未知错误");
    }
  }

  std::optional<Response> guard_upgrade(const bhttp::request<bhttp::string_body>& msg, const std::string& remote) {
    if (!upgrade_guard) return std::nullopt;
    try {
      return upgrade_guard(to_request(msg, remote));
    } catch (...) {
      return Response::error(400, "Bad Request");  // refused, never let through
    }
  }

  // Answers 413, then reads and discards a little of what the client is
  // still sending so that closing does not reset the connection before the
  // client has read the answer.
  awaitable<void> refuse_oversized(beast::tcp_stream& stream) {
    auto out = to_beast(Response::error(413, "请求体过大"), 11, false, false);
    stream.expires_after(kWriteTimeout);
    auto [wec, wn] = co_await bhttp::async_write(stream, out, use_tuple);
    if (wec) co_return;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 16384> sink{};
    std::size_t drained = 0;
    stream.expires_after(std::chrono::seconds(1));
    while (drained < 1024 * 1024) {
      auto [rec, rn] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
      if (rec) break;
      drained += rn;
    }
  }

  // handle() answers every failure of a layer or a handler itself; this
  // catches whatever is left (an allocation failure), so the client still
  // gets an answer and the session goes on to close normally.
  awaitable<Response> answer(Request req) {
    std::string method = req.method;
    std::string path = req.path;
    Response res;
    std::exception_ptr failure;
    try {
      res = co_await handle(std::move(req));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) res = error_response(failure, method, path);
    co_return res;
  }

  // Every request gets an answer: a layer that throws turns the answer into
  // a 500, which the layers outside it still see.
  awaitable<Response> handle(Request req) {
    std::optional<Response> early;
    std::size_t k = 0;
    for (; k < layers.size(); ++k) {
      try {
        early = layers[k]->before(req);
      } catch (...) {
        early = error_response(std::current_exception(), req.method, req.path);
      }
      if (early) break;
    }
    Response res;
    if (early) {
      res = std::move(*early);
    } else {
      res = co_await dispatch(req);
    }
    for (std::size_t i = k; i-- > 0;) {
      std::exception_ptr failure;
      try {
        co_await layers[i]->after(req, res);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) res = error_response(failure, req.method, req.path);
    }
    co_return res;
  }

  awaitable<Response> dispatch(Request req) {
    Router::Match m = router.match(req.method, req.path);
    if (m.route == nullptr) {
      co_return m.path_matched ? Response::error(405, "Method Not Allowed") : Response::error(404, "Not Found");
    }
    req.path_params = std::move(m.params);
    std::string method = req.method;
    std::string path = req.path;
    Response res;
    std::exception_ptr failure;
    try {
      if (const auto* plain = std::get_if<PlainHandler>(&m.route->handler)) {
        PlainHandler h = *plain;
        auto work = [h, req]() { return h(req); };
        res = co_await async::run_blocking(workers.executor(), std::move(work));
      } else {
        LoopHandler h = std::get<LoopHandler>(m.route->handler);
        res = co_await h(std::move(req));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) res = error_response(failure, method, path);
    co_return res;
  }
};

Server::Server(async::EventLoop& loop, async::WorkerPool& workers, Router router,
               std::vector<std::shared_ptr<Layer>> layers, ServerOptions options)
    : impl_(std::make_unique<Impl>(loop, workers, std::move(router), std::move(layers), options)) {}

Server::~Server() = default;

void Server::add_websocket(const std::string& path, WsHandler handler) {
  impl_->ws_handlers[path] = std::move(handler);
}

void Server::set_upgrade_guard(UpgradeGuard guard) { impl_->upgrade_guard = std::move(guard); }

std::uint16_t Server::listen(const std::string& host, std::uint16_t port) {
  // A numeric address or a host name ("localhost"). IPv4 addresses are tried
  // first, so "localhost" listens on 127.0.0.1 as it always has; the next
  // address is tried only when one cannot exist here (no IPv6, say). A port
  // in use fails at once rather than quietly listening on another address.
  tcp::resolver resolver(impl_->loop.context());
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  std::stable_partition(endpoints.begin(), endpoints.end(), [](const tcp::endpoint& ep) { return ep.address().is_v4(); });
  if (endpoints.empty()) throw boost::system::system_error(asio::error::host_not_found, host);

  auto& acc = impl_->acceptor;
  beast::error_code last;
  for (const auto& ep : endpoints) {
    beast::error_code ec;
    if (acc.is_open()) acc.close(ec);
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return acc.local_endpoint().port();
    last = ec;
    if (ec == asio::error::address_in_use || ec == asio::error::access_denied) break;
  }
  beast::error_code ignored;
  acc.close(ignored);
  throw boost::system::system_error(last);
}

std::size_t Server::connection_count() const { return impl_->closers->size(); }

void Server::start() { asio::co_spawn(impl_->loop.context(), impl_->accept_loop(), asio::detached); }

void Server::stop() {
  impl_->stopping = true;
  beast::error_code ec;
  impl_->acceptor.close(ec);
  Closers closers = *impl_->closers;  // a copy: closing may end sessions, which erase their entries
  for (auto& [id, close] : closers) close();
}

awaitable<Response> Server::handle(Request req) { return impl_->handle(std::move(req)); }

}  // namespace orvex::http
