/*
 * Serves the replay from one Timeline over HTTP and a WebSocket. POST /info and the gateway's GET
 * paths are answered from the update on show, while a clock coroutine advances that update and
 * pushes candle, asset-context and all-mids messages to each session according to its subscription
 * flags. The clock is spawned once, by the first subscribe of any session, and ticks at fixed due
 * times counted from its start; `current` stays empty until the first tick, which the HTTP answers
 * read as history only. Each session holds a queue of shared message texts drained by at most one
 * sender coroutine, so its messages leave in order. A session is dropped when its queue reaches
 * kMaxBacklog or a send fails.
 */
#include "replay/replay_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <vector>

#include "http/router.hpp"
#include "http/server.hpp"
#include "http/websocket.hpp"
#include "core/clock.hpp"
#include "replay/gateway_data.hpp"

namespace orvex::replay {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Timer waits yield their error code instead of throwing, so a cancel from stop() ends run_clock
// through a plain check.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A client that lets this many messages pile up is dropped.
constexpr std::size_t kMaxBacklog = 20'000;
// Queued as the first message of every connection, before any reply to the client.
constexpr const char* kGreeting = "Websocket connection established.";

// The replay's own lines go to standard error: standard output carries the
// address line for whoever started it.
template <typename... Args>
void note(fmt::format_string<Args...> f, Args&&... args) {
  std::fputs(("[replay] " + fmt::format(f, std::forward<Args>(args)...) + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// The exchange's error shape, {"channel": "error", "data": text}, used for every bad client
// message.
std::string error_message(const std::string& text) {
  return dump_json(Json{{"channel", "error"}, {"data", text}});
}

// Reads an integer member and returns nullopt when it is missing or not an integer, so 2.0 and "2"
// are refused; an unsigned value above INT64_MAX is clamped to INT64_MAX.
std::optional<std::int64_t> integer_field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
  return it->get<std::int64_t>();
}

}  // namespace

struct ReplayServer::Impl {
  // One WebSocket client with its send queue and subscription flags. Texts are shared pointers, so
  // a broadcast text is built once and queued to many sessions. `sending` is true while a
  // send_backlog coroutine drains the queue, and `removed` stops every later enqueue and the
  // receive loop.
  struct Session {
    std::shared_ptr<http::WsConnection> conn;
    std::deque<std::shared_ptr<const std::string>> backlog;
    bool sending = false;
    bool removed = false;
    bool all_mids = false;
    // Both vectors are sized to coin_count() in serve(), so indices from timeline.find() index
    // them directly.
    std::vector<bool> ctx;      // per coin of the timeline
    std::vector<bool> candles;  // per coin of the timeline
  };

  // interval is the wait between updates: at speed 2 candles per second and 4 updates per candle
  // it is 1 / 8 s, or 125 ms.
  Impl(async::EventLoop& l, async::WorkerPool& workers, Timeline tl, double speed)
      : loop(l),
        timeline(std::move(tl)),
        interval(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(1.0 / (speed * static_cast<double>(kUpdatesPerCandle))))),
        server(l, workers, make_router(this), {}),
        timer(l.context()) {
    // Each accepted WebSocket on /ws runs serve() as its own coroutine.
    server.add_websocket("/ws",
                         [this](std::shared_ptr<http::WsConnection> conn) { return serve(this, std::move(conn)); });
  }

  static http::Router make_router(Impl* self) {
    http::Router r;
    r.add_loop("POST", "/info", [self](http::Request req) { return answer_info(self, std::move(req)); });
    // One GET route per gateway path, all handled by answer_gateway with the same key check.
    for (const std::string& path : gateway_paths()) {
      r.add_loop("GET", path, [self](http::Request req) { return answer_gateway(self, std::move(req)); });
    }
    return r;
  }

  static awaitable<http::Response> answer_gateway(Impl* self, http::Request req) {
    co_return self->gateway(req.path, req.query, req.header("X-API-Key"));
  }

  // ---------------------------------------------------------- gateway

  http::Response gateway(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query,
                         const std::optional<std::string>& api_key) const {
    // Any non-empty key is accepted; only a missing or empty one gets the 401 body.
    if (!api_key || api_key->empty()) {
      return http::Response::json(Json{{"code", "401"}, {"msg", "API key missing"}, {"success", false}}, 401);
    }
    std::optional<Json> body = gateway_answer(path, query, gateway_coins(), now_ms());
    if (!body) return http::Response::json(Json{{"code", "404"}, {"msg", "unknown path"}, {"success", false}}, 404);
    return http::Response::json(*body);
  }

  // Each coin where the replay stands: the walk's price, the day before it
  // (288 candles), and recent closes for the RSI.
  std::vector<GatewayCoin> gateway_coins() const {
    constexpr std::size_t kDay = 288;
    constexpr std::size_t kCloses = 15 * kDay;  // enough for a 14-step RSI of daily closes
    std::vector<GatewayCoin> out;
    for (std::size_t i = 0; i < timeline.coin_count(); ++i) {
      // Before the first tick each coin shows update 0, the opening of candle start. Afterwards
      // frame_now is used, which holds a coin whose file has ended on its last full candle.
      const std::optional<Frame> f = current ? frame_now(i) : timeline.frame(i, 0);
      if (!f) continue;
      const parquet::Candles& k = timeline.candles(i);
      GatewayCoin c;
      c.symbol = timeline.coin(i);
      c.price = f->price;
      c.funding_rate = f->funding;
      // The day window is the 288 candles before the forming one, cut at the file's first candle:
      // at index 300 it spans 12..299 and price_24h_ago is candle 12's close, while at index 100
      // it starts at 0.
      const std::size_t from = f->index >= kDay ? f->index - kDay : 0;
      c.price_24h_ago = k.c[from];
      // High and low start from the forming candle's range so far, then widen over the window's
      // candles.
      c.high_24h = f->h;
      c.low_24h = f->l;
      for (std::size_t j = from; j < f->index; ++j) {
        c.high_24h = std::max(c.high_24h, k.h[j]);
        c.low_24h = std::min(c.low_24h, k.l[j]);
      }
      // Up to 4,320 earlier closes come first, then the walk's current price as the newest, oldest
      // first as GatewayCoin expects.
      for (std::size_t j = f->index >= kCloses ? f->index - kCloses : 0; j < f->index; ++j) c.closes.push_back(k.c[j]);
      c.closes.push_back(f->price);
      out.push_back(std::move(c));
    }
    return out;
  }

  static awaitable<http::Response> answer_info(Impl* self, http::Request req) { co_return self->info(req.body); }

  // ------------------------------------------------------------- info

  http::Response info(const std::string& body) const {
    // Parses without exceptions: bad JSON comes back discarded and gets the 400 below.
    const Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return http::Response::error(400, "the body must be a JSON object");
    auto type_it = j.find("type");
    if (type_it == j.end() || !type_it->is_string()) return http::Response::error(400, "the body has no type");
    const std::string type = type_it->get<std::string>();
    if (type != "candleSnapshot" && type != "fundingHistory")
      return http::Response::error(
          400, fmt::format("info type '{}' is not served by this replay (it answers candleSnapshot and fundingHistory)",
                           type));
    // candleSnapshot carries its fields in "req"; fundingHistory at the top
    // (or in "req", which is accepted too).
    const Json* fields = &j;
    if (auto req = j.find("req"); req != j.end() && req->is_object()) {
      fields = &*req;
    } else if (type == "candleSnapshot") {
      return http::Response::error(400, "candleSnapshot needs a req object");
    }
    auto coin_it = fields->find("coin");
    if (coin_it == fields->end() || !coin_it->is_string()) return http::Response::error(400, "the request has no coin");
    const std::string coin = coin_it->get<std::string>();
    const auto index = timeline.find(coin);
    if (!index) {
      std::string served;
      for (std::size_t i = 0; i < timeline.coin_count(); ++i) served += (i ? ", " : "") + timeline.coin(i);
      return http::Response::error(400, fmt::format("unknown coin '{}' (this replay serves {})", coin, served));
    }
    if (type == "candleSnapshot") {
      auto iv = fields->find("interval");
      if (iv == fields->end() || !iv->is_string() || iv->get<std::string>() != "5m")
        return http::Response::error(400, "this replay has 5m candles only");
    }
    // startTime is required. An absent or null endTime leaves INT64_MAX, meaning no upper bound.
    const auto start_ms = integer_field(*fields, "startTime");
    if (!start_ms) return http::Response::error(400, "startTime must be an integer (epoch ms)");
    std::int64_t end_ms = INT64_MAX;
    if (auto e = fields->find("endTime"); e != fields->end() && !e->is_null()) {
      const auto v = integer_field(*fields, "endTime");
      if (!v) return http::Response::error(400, "endTime must be an integer (epoch ms) or null");
      end_ms = *v;
    }
    // Before the clock starts, only the history before candle start counts as closed. After that,
    // every streamed candle that a later one has followed also counts, so a forming candle never
    // appears in these answers.
    const std::size_t closed = timeline.closed(*index, current);
    if (type == "candleSnapshot")
      return http::Response::json(timeline.candle_snapshot(*index, *start_ms, end_ms, closed));
    return http::Response::json(timeline.funding_history(*index, *start_ms, end_ms, closed));
  }

  // -------------------------------------------------------- WebSocket

  static awaitable<void> serve(Impl* self, std::shared_ptr<http::WsConnection> conn) {
    // The session lives in `sessions` from here until remove(); broadcast reaches it only through
    // that map.
    auto session = std::make_shared<Session>();
    session->conn = conn;
    session->ctx.assign(self->timeline.coin_count(), false);
    session->candles.assign(self->timeline.coin_count(), false);
    const std::uint64_t id = conn->id();
    self->sessions[id] = session;
    self->enqueue(session, std::make_shared<const std::string>(kGreeting));
    for (;;) {
      std::optional<std::string> msg = co_await conn->receive();
      // Ends when the client closes, or when enqueue dropped the session for its backlog; in that
      // case remove() below does nothing.
      if (!msg || session->removed) break;
      self->on_client_message(session, *msg);
    }
    self->remove(session);
  }

  void on_client_message(const std::shared_ptr<Session>& s, const std::string& text) {
    const Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      enqueue_text(s, error_message("Invalid message: " + text.substr(0, 200)));
      return;
    }
    // A message without a method falls through to the Unknown method error below.
    const std::string method = j.value("method", std::string());
    if (method == "ping") {
      enqueue_text(s, R"({"channel":"pong"})");
      return;
    }
    if (method != "subscribe" && method != "unsubscribe") {
      enqueue_text(s, error_message("Unknown method: " + text.substr(0, 200)));
      return;
    }
    auto sub_it = j.find("subscription");
    if (sub_it == j.end() || !sub_it->is_object()) {
      enqueue_text(s, error_message("Invalid subscription: " + text.substr(0, 200)));
      return;
    }
    const Json& sub = *sub_it;
    const std::string type = sub.value("type", std::string());
    const std::string coin = sub.value("coin", std::string());
    const bool on = method == "subscribe";
    const std::optional<std::size_t> index = timeline.find(coin);
    bool valid = true;
    // allMids ignores the coin, while the other two types need a non-empty coin and candle also
    // needs the 5m interval. A coin the timeline lacks still passes as valid: it is acknowledged
    // but sets no flag, so nothing streams for it.
    if (type == "allMids") {
      s->all_mids = on;
    } else if (type == "activeAssetCtx" && !coin.empty()) {
      if (index) s->ctx[*index] = on;
    } else if (type == "candle" && !coin.empty() && sub.value("interval", std::string()) == "5m") {
      if (index) s->candles[*index] = on;
    } else {
      valid = false;
    }
    if (!valid) {
      enqueue_text(s, error_message("Invalid subscription: " + dump_json(sub)));
      return;
    }
    enqueue_text(s, dump_json(Json{{"channel", "subscriptionResponse"},
                                   {"data", Json{{"method", method}, {"subscription", sub}}}}));
    // An unsubscribe gets only the acknowledgement.
    if (!on) return;
    // The first subscribe of any session starts the clock, whose first due time is its start, so
    // update 0 is broadcast at once and this session needs no send_current. A subscribe made after
    // the first tick gets the current state right away; one made before that tick waits for the
    // broadcast.
    if (!clock_started) {
      start_clock();
    } else if (current) {
      send_current(s, type, index);
    }
  }

  // The stream's state as it stands, for a subscription made mid-replay.
  void send_current(const std::shared_ptr<Session>& s, const std::string& type, std::optional<std::size_t> index) {
    if (type == "allMids") {
      std::vector<std::pair<std::string, double>> mids;
      for (std::size_t i = 0; i < timeline.coin_count(); ++i) {
        // Unlike broadcast, which leaves out coins whose data has ended, frame_now holds each coin
        // at its last update, so every coin is listed.
        if (auto f = frame_now(i)) mids.emplace_back(timeline.coin(i), f->price);
      }
      enqueue_text(s, all_mids_message(mids));
      return;
    }
    if (!index) return;
    const auto f = frame_now(*index);
    if (!f) return;
    enqueue_text(s, type == "candle" ? candle_message(timeline.coin(*index), *f)
                                     : asset_ctx_message(timeline.coin(*index), *f));
  }

  std::optional<Frame> frame_now(std::size_t coin) const {
    if (!current) return std::nullopt;
    // Clamping to the coin's own last update keeps a shorter file on its last candle, shown whole,
    // while the other coins run on.
    return timeline.frame(coin, std::min(*current, timeline.last_update(coin)));
  }

  void enqueue_text(const std::shared_ptr<Session>& s, std::string text) {
    enqueue(s, std::make_shared<const std::string>(std::move(text)));
  }

  // A full queue removes the session and closes its connection; serve() sees `removed` once its
  // receive returns.
  void enqueue(const std::shared_ptr<Session>& s, std::shared_ptr<const std::string> text) {
    if (s->removed) return;
    if (s->backlog.size() >= kMaxBacklog) {
      note("a client fell {} messages behind and was disconnected", kMaxBacklog);
      remove(s);
      s->conn->close();
      return;
    }
    s->backlog.push_back(std::move(text));
    // Only one sender runs per session: while it runs, new texts join the queue it is draining, so
    // messages leave in the order they were queued.
    if (!s->sending) {
      s->sending = true;
      asio::co_spawn(loop.context(), send_backlog(this, s), asio::detached);
    }
  }

  // The session is taken by value, so it outlives its removal from `sessions` until this sender
  // ends.
  static awaitable<void> send_backlog(Impl* self, std::shared_ptr<Session> s) {
    while (!s->removed && !s->backlog.empty()) {
      // Copied rather than moved, because the same text may sit in other sessions' queues.
      std::string text = *s->backlog.front();
      s->backlog.pop_front();
      bool ok = false;
      try {
        ok = co_await s->conn->send_text(std::move(text));
      } catch (...) {
        ok = false;
      }
      // A failed or throwing send removes the session, which clears the queue and so ends the
      // loop.
      if (!ok) self->remove(s);
    }
    s->sending = false;
  }

  void remove(const std::shared_ptr<Session>& s) {
    if (s->removed) return;
    s->removed = true;
    s->backlog.clear();
    auto it = sessions.find(s->conn->id());
    // Erases only when the map still holds this very session under the id, so a different session
    // registered under that id is left alone. The connection itself is not closed here.
    if (it != sessions.end() && it->second == s) sessions.erase(it);
  }

  // ------------------------------------------------------------ clock

  void start_clock() {
    // Set before spawning, so later subscribes, which check it, never start a second clock.
    clock_started = true;
    asio::co_spawn(loop.context(), run_clock(this), asio::detached);
  }

  static awaitable<void> run_clock(Impl* self) {
    const auto t0 = std::chrono::steady_clock::now();
    // The clock runs to the latest last update over all coins; shorter files stop appearing in
    // broadcasts earlier, because frame returns nullopt past their end.
    const std::uint64_t last = self->timeline.last_update();
    for (std::uint64_t u = 0;; ++u) {
      // Due times from the start, so waits do not add up to drift.
      self->timer.expires_at(t0 + self->interval * static_cast<std::int64_t>(u));
      // Update 8 at a 125 ms interval is due at t0 + 1 s however long the broadcasts took. A due
      // time already past fires at once, so a slow loop catches up.
      auto [ec] = co_await self->timer.async_wait(use_tuple);
      // stop() sets `stopped` and cancels the timer; the flag also covers a wait that had already
      // completed when the cancel came.
      if (ec || self->stopped) co_return;
      // Set before broadcasting, so any answer or send_current reached from here on shows this
      // update.
      self->current = u;
      self->broadcast(u);
      // After the last update the timer is not rearmed and `current` stays at `last`, so new
      // subscribers and info answers keep seeing each coin's final frame.
      if (u >= last) break;
    }
    note("end of data: the last candle of each coin stays forming; connections stay open");
  }

  void broadcast(std::uint64_t u) {
    if (sessions.empty()) return;
    std::vector<std::pair<std::string, double>> mids;
    std::vector<std::shared_ptr<Session>> targets;
    // Sessions are copied out first, because enqueue can erase from the map during the broadcast.
    for (const auto& [id, s] : sessions) targets.push_back(s);
    for (std::size_t i = 0; i < timeline.coin_count(); ++i) {
      const auto f = timeline.frame(i, u);
      if (!f) continue;  // this coin's data has ended
      mids.emplace_back(timeline.coin(i), f->price);
      std::shared_ptr<const std::string> candle;
      std::shared_ptr<const std::string> ctx;
      for (const auto& s : targets) {
        if (s->candles[i]) {
          // Each text is formatted at most once per coin and update, and only when some session
          // wants it; it is then shared by all of them.
          if (!candle) candle = std::make_shared<const std::string>(candle_message(timeline.coin(i), *f));
          enqueue(s, candle);
        }
        if (s->ctx[i]) {
          if (!ctx) ctx = std::make_shared<const std::string>(asset_ctx_message(timeline.coin(i), *f));
          enqueue(s, ctx);
        }
      }
    }
    if (mids.empty()) return;
    std::shared_ptr<const std::string> all;
    for (const auto& s : targets) {
      if (!s->all_mids) continue;
      if (!all) all = std::make_shared<const std::string>(all_mids_message(mids));
      enqueue(s, all);
    }
  }

  async::EventLoop& loop;
  Timeline timeline;
  std::chrono::nanoseconds interval;
  http::Server server;
  asio::steady_timer timer;
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;
  // The update on show: empty until the clock's first tick, then the latest tick's u.
  std::optional<std::uint64_t> current;
  bool clock_started = false;
  bool stopped = false;
};

ReplayServer::ReplayServer(async::EventLoop& loop, async::WorkerPool& workers, Timeline timeline, double speed)
    : impl_(std::make_unique<Impl>(loop, workers, std::move(timeline), speed)) {}

ReplayServer::~ReplayServer() = default;

// Binds the loopback address only.
std::uint16_t ReplayServer::listen(std::uint16_t port) { return impl_->server.listen("127.0.0.1", port); }

void ReplayServer::start() { impl_->server.start(); }

void ReplayServer::stop() {
  impl_->stopped = true;
  impl_->timer.cancel();
  impl_->server.stop();
}

http::Response ReplayServer::info(const std::string& body) const { return impl_->info(body); }

http::Response ReplayServer::gateway(const std::string& path,
                                     const std::vector<std::pair<std::string, std::string>>& query,
                                     const std::optional<std::string>& api_key) const {
  return impl_->gateway(path, query, api_key);
}

std::optional<std::uint64_t> ReplayServer::current_update() const { return impl_->current; }

}  // namespace orvex::replay
