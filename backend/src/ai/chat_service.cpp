/*
 * Sends each model request through three channels in a fixed order and turns every failure into
 * either nullopt or ChatUnavailable, so callers get text or one short reason. The public respond
 * and complete_within try the gateway, then Anthropic, then DeepSeek; each channel builds its JSON
 * body from settings read at that moment, hands it to post, and reads the reply with
 * openai_content or the Anthropic block loop. post runs the blocking HTTP request on the service's
 * own worker pool and attaches the current abort flag, which close() sets and replaces under mu_.
 * A Deadline, when given, is checked by budgeted before each channel and again when the request
 * really starts on a pool thread, so no request's time-out reaches past it.
 */
#include "ai/chat_service.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <utility>

#include "ai/prompts.hpp"
#include "config/settings.hpp"
#include "core/host.hpp"
#include "core/log.hpp"
#include "net/http_client.hpp"

namespace orvex::ai {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

// Reply length caps sent as max_tokens: the two OpenAI-style channels (gateway, DeepSeek) ask for
// 4096, the Anthropic body for 2048.
constexpr int kMaxTokensOpenAi = 4096;
constexpr int kMaxTokensAnthropic = 2048;
constexpr const char* kAnthropicVersion = "2023-06-01";
// Connect time-outs per channel; post lowers each to the request time-out when that is shorter,
// e.g. a 3 s gateway time-out gives a 3 s connect limit, not 5 s.
constexpr milliseconds kGatewayConnect{5'000};
constexpr milliseconds kDeepseekConnect{10'000};
constexpr milliseconds kAnthropicConnect{10'000};
// Code points of a reply body kept in logs and error texts, cut by utf8_prefix so a multi-byte
// character is never split.
constexpr std::size_t kExcerpt = 200;

// A reply we could not read; `kind` names the failure like an error type.
class BadReply : public std::runtime_error {
 public:
  // The kind is kept apart from the message so kind_of can report it as the failure's type name.
  BadReply(std::string kind, const std::string& what) : std::runtime_error(what), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// A refused Anthropic request, named by its status like the vendor's errors.
class ApiStatusError : public std::runtime_error {
 public:
  // The message is the status plus at most kExcerpt code points of the body, e.g. a 429 with a
  // long body reads "Error code: 429 - " followed by its first 200 characters.
  ApiStatusError(int status, const std::string& body)
      : std::runtime_error("Error code: " + std::to_string(status) + " - " + utf8_prefix(body, kExcerpt)),
        status_(status) {}
  // An unlisted status falls to the default: 502 gives InternalServerError, while an unlisted 4xx
  // such as 418 gives APIStatusError.
  std::string kind() const {
    switch (status_) {
      case 400: return "BadRequestError";
      case 401: return "AuthenticationError";
      case 403: return "PermissionDeniedError";
      case 404: return "NotFoundError";
      case 413: return "RequestTooLargeError";
      case 429: return "RateLimitError";
      default: return status_ >= 500 ? "InternalServerError" : "APIStatusError";
    }
  }

 private:
  int status_;
};

// The kind name printed with an error: what failed, never what was sent.
std::string kind_of(const std::exception& e) {
  // Checked from most to least specific; a transport failure splits on timed_out, and anything not
  // recognised is plain Exception.
  if (const auto* h = dynamic_cast<const net::HttpError*>(&e)) return h->timed_out() ? "TimeoutError" : "ConnectError";
  if (const auto* b = dynamic_cast<const BadReply*>(&e)) return b->kind();
  if (const auto* a = dynamic_cast<const ApiStatusError*>(&e)) return a->kind();
  if (dynamic_cast<const ChatUnavailable*>(&e)) return "ChatUnavailable";
  return "Exception";
}

// Strips leading and trailing bytes for which isspace holds; the cast to unsigned char keeps bytes
// of multi-byte UTF-8 characters from reaching isspace as negative values.
std::string trim(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string base_of(std::string url) {
  url = trim(url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Converts a setting in seconds to rounded milliseconds: 2.5 becomes 2500 ms. Zero, negative, NaN
// or infinite values become 1 ms, so a bad setting still yields a positive time-out.
milliseconds seconds_ms(double s) {
  if (!std::isfinite(s) || s <= 0) return milliseconds(1);
  return milliseconds(static_cast<long long>(std::llround(s * 1000.0)));
}

// The channel's time-out cut to what is left of the budget; nullopt when
// nothing is left.
std::optional<milliseconds> budgeted(milliseconds own, const Deadline& deadline) {
  // Example: a 60 s channel time-out with 12 s left on the deadline gives 12 s; with the deadline
  // already passed the result is nullopt and the caller skips the channel.
  if (!deadline) return own;
  auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now());
  if (left.count() <= 0) return std::nullopt;
  return std::min(own, left);
}

// `choices[0].message.content` of an OpenAI-style reply, trimmed; nullopt
// when it is null or blank. Throws BadReply when the body cannot be read.
std::optional<std::string> openai_content(const std::string& body) {
  // Parsed without exceptions, so a malformed body becomes a discarded value and is reported as a
  // BadReply of kind JSONDecodeError instead of a parser exception.
  const Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) throw BadReply("JSONDecodeError", "响应不是有效的 JSON");
  if (!j.is_object()) throw BadReply("TypeError", "响应不是 JSON 对象");
  auto choices = j.find("choices");
  // Each missing or mistyped level throws a KeyError-kind BadReply naming the key, so logs show
  // where the reply shape broke.
  if (choices == j.end() || !choices->is_array() || choices->empty()) throw BadReply("KeyError", "'choices'");
  const Json& first = (*choices)[0];
  if (!first.is_object() || !first.contains("message") || !first.at("message").is_object()) {
    throw BadReply("KeyError", "'message'");
  }
  const Json& msg = first.at("message");
  auto content = msg.find("content");
  if (content == msg.end()) throw BadReply("KeyError", "'content'");
  // A null or blank content means no answer rather than a broken reply; callers then move to the
  // next channel.
  if (content->is_null()) return std::nullopt;
  if (!content->is_string()) throw BadReply("TypeError", "content 不是文本");
  std::string text = trim(content->get<std::string>());
  if (text.empty()) return std::nullopt;
  return text;
}

// Turns kept entries into {role, content} objects in the same order, the message shape all three
// channels send.
Json conversation_json(const std::vector<ChatMessage>& kept) {
  Json out = Json::array();
  for (const ChatMessage& m : kept) out.push_back(Json{{"role", m.role}, {"content", m.content}});
  return out;
}

// The two-message form used by one-shot completions on the OpenAI-style channels; Anthropic
// instead takes the system text as its own field.
Json one_shot_messages(const std::string& system, const std::string& user) {
  return Json::array({Json{{"role", "system"}, {"content", system}}, Json{{"role", "user"}, {"content", user}}});
}

// A channel counts as enabled only with its flag on and a non-empty key; the gateway has no flag
// and is enabled by its URL alone.
bool anthropic_enabled() {
  const config::Settings& s = config::settings();
  return s.LLM_ENABLED.get() && !s.LLM_API_KEY.get().empty();
}

bool deepseek_enabled() {
  const config::Settings& s = config::settings();
  return s.DEEPSEEK_ENABLED.get() && !s.DEEPSEEK_API_KEY.get().empty();
}

// Scheme and host of a URL (user information dropped; IPv6 in brackets).
std::pair<std::string, std::string> scheme_host(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return {"", ""};
  std::string scheme = url.substr(0, sep);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return {scheme, close == std::string::npos ? rest : rest.substr(0, close + 1)};
  }
  return {scheme, rest.substr(0, rest.find(':'))};
}

}  // namespace

// Drops other roles and whitespace-only contents, keeping order and the untrimmed text; when
// everything is dropped the result is empty, which each channel treats as nothing to send.
std::vector<ChatMessage> filter_conversation(const std::vector<ChatMessage>& messages) {
  std::vector<ChatMessage> kept;
  for (const ChatMessage& m : messages) {
    if (m.role != "user" && m.role != "assistant") continue;
    if (trim(m.content).empty()) continue;
    kept.push_back(m);
  }
  return kept;
}

// Counts one character at each byte that is not a continuation byte (10xxxxxx). Example: "aéz"
// with n = 2 takes "a", then both bytes of "é", and returns "aé" (3 bytes). n = 0 gives an empty
// string; a text shorter than n comes back whole.
std::string utf8_prefix(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(text.substr(0, i));
}

// The URLs get the same normalisation the channels use; https, empty or unparseable URLs and
// loopback hosts are skipped, and only scheme and host are printed, never path or user
// information.
std::vector<std::string> warn_cleartext_bases() {
  const config::Settings& s = config::settings();
  const std::pair<const char*, std::string> bases[] = {
      {"ORVEX_GATEWAY_URL", s.ORVEX_GATEWAY_URL.get()},
      {"ANTHROPIC_BASE_URL", s.ANTHROPIC_BASE_URL.get()},
      {"DEEPSEEK_BASE_URL", s.DEEPSEEK_BASE_URL.get()},
  };
  std::vector<std::string> lines;
  for (const auto& [name, url] : bases) {
    auto [scheme, host] = scheme_host(base_of(url));
    if (scheme != "http" || is_loopback_host(host)) continue;
    lines.push_back(fmt::format("[chat] 警告: {} 为明文 http 地址 (http://{})，API 密钥将以明文经网络传输；请改用 https",
                                name, host));
    log_line(lines.back());
  }
  return lines;
}

// The abort flag starts cleared; pool_ holds `threads` workers used only by this service's
// requests.
ChatService::ChatService(SnapshotFn snapshot, std::size_t threads)
    : snapshot_(std::move(snapshot)), pool_(threads), abort_(std::make_shared<std::atomic<bool>>(false)) {}

// close() first so requests still running on the pool see their abort flag and end; join then
// waits for those threads before the members are destroyed.
ChatService::~ChatService() {
  close();
  pool_.join();
}

// Sets the flag that requests in flight already hold, then installs a fresh cleared flag for later
// ones. Each request keeps its own shared pointer, so the old flag lives until the last of them
// finishes.
void ChatService::close() {
  std::lock_guard lock(mu_);
  abort_->store(true);
  abort_ = std::make_shared<std::atomic<bool>>(false);
}

// Read under mu_ because close() may swap the pointer from another thread.
std::shared_ptr<const std::atomic<bool>> ChatService::abort_flag() const {
  std::lock_guard lock(mu_);
  return abort_;
}

bool ChatService::any_channel_configured() {
  return !base_of(config::settings().ORVEX_GATEWAY_URL.get()).empty() || anthropic_enabled() || deepseek_enabled();
}

asio::awaitable<ChatService::Reply> ChatService::post(std::string url, Json body,
                                                      std::vector<std::pair<std::string, std::string>> headers,
                                                      milliseconds timeout, milliseconds connect_timeout,
                                                      Deadline deadline) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = dump_json(body);
  req.content_type = "application/json";
  net::HttpOptions opts;
  opts.timeout = timeout;
  // The connect limit never exceeds the whole-request limit.
  opts.connect_timeout = std::min(connect_timeout, timeout);
  opts.headers = std::move(headers);
  // Reply bodies are capped at 8 MiB (8 << 20 = 8,388,608 bytes).
  opts.max_body_bytes = std::size_t{8} << 20;
  // The flag is taken now, so a close() after this point still ends the request.
  opts.abort = abort_flag();
  // A request may wait for a free thread: the budget is cut again when it
  // really starts, so waiting never stretches it.
  auto call = [req = std::move(req), opts = std::move(opts), deadline]() mutable {
    // Example: with 20 s left when post is called and 15 s spent waiting for a thread, the request
    // gets 5 s; with nothing left it throws an HttpError before sending anything.
    if (deadline) {
      const std::optional<milliseconds> left = budgeted(opts.timeout, deadline);
      if (!left) throw net::HttpError(0, "POST " + req.url + ": time budget used up before the request", {}, true);
      opts.timeout = *left;
      opts.connect_timeout = std::min(opts.connect_timeout, *left);
    }
    net::HttpResponse r = net::perform(req, opts);
    return Reply{r.status, std::move(r.body)};
  };
  // The coroutine waits here while a pool thread blocks on the request, leaving the loop free.
  Reply reply = co_await async::run_blocking(pool_.executor(), std::move(call));
  co_return reply;
}

// --- gateway -------------------------------------------------------------

asio::awaitable<std::optional<std::string>> ChatService::respond_via_gateway(std::vector<ChatMessage> messages,
                                                                             std::string mode) {
  // Filtering first means an all-system or blank conversation never reaches a model.
  const std::vector<ChatMessage> kept = filter_conversation(messages);
  if (kept.empty()) co_return std::nullopt;
  const config::Settings& s = config::settings();
  const std::string base = base_of(s.ORVEX_GATEWAY_URL.get());
  if (base.empty()) co_return std::nullopt;
  Json msgs = Json::array();
  // The mode prompt and the snapshot share one system message, so each attempt sees the market
  // state built at that moment.
  msgs.push_back(Json{{"role", "system"}, {"content", _system_for(mode) + "\n\n" + snapshot_()}});
  for (Json& m : conversation_json(kept)) msgs.push_back(std::move(m));
  Json body{{"model", s.ORVEX_GATEWAY_MODEL.get()}, {"messages", std::move(msgs)}, {"max_tokens", kMaxTokensOpenAi}};
  std::vector<std::pair<std::string, std::string>> headers;
  // The Authorization header is only sent when a gateway key is set.
  if (const std::string key = s.ORVEX_GATEWAY_KEY.get(); !key.empty()) headers.emplace_back("Authorization", "Bearer " + key);
  const milliseconds timeout = seconds_ms(s.ORVEX_GATEWAY_TIMEOUT_S.get());

  std::optional<std::string> failure;
  std::optional<std::string> text;
  try {
    Reply reply = co_await post(base + "/v1/chat/completions", std::move(body), std::move(headers), timeout,
                                kGatewayConnect);
    // A refused request ends the channel with a log line: 401 and 403 name the key setting, others
    // carry an excerpt of the body.
    if (reply.status != 200) {
      const std::string msg = (reply.status == 401 || reply.status == 403)
                                  ? fmt::format("gateway 鉴权失败 {}（需配置 ORVEX_GATEWAY_KEY）", reply.status)
                                  : fmt::format("gateway 返回 {}", reply.status);
      logf("[chat] {}: {}", msg, utf8_prefix(reply.body, kExcerpt));
      co_return std::nullopt;
    }
    text = openai_content(reply.body);
  } catch (const std::exception& e) {
    // The failure is kept and logged after the handler; any exception, including an unreadable 200
    // body from openai_content, makes this channel answer nullopt.
    failure = kind_of(e) + ": " + e.what();
  }
  if (failure) {
    logf("[chat] gateway 调用失败: {}", *failure);
    co_return std::nullopt;
  }
  co_return text;
}

asio::awaitable<std::optional<std::string>> ChatService::complete_via_gateway(std::string system, std::string user,
                                                                              Deadline deadline) {
  const config::Settings& s = config::settings();
  const std::string base = base_of(s.ORVEX_GATEWAY_URL.get());
  if (base.empty()) co_return std::nullopt;
  // A deadline already spent skips the gateway without a log line.
  const std::optional<milliseconds> timeout = budgeted(seconds_ms(s.ORVEX_GATEWAY_TIMEOUT_S.get()), deadline);
  if (!timeout) co_return std::nullopt;
  Json body{{"model", s.ORVEX_GATEWAY_MODEL.get()},
            {"messages", one_shot_messages(system, user)},
            {"max_tokens", kMaxTokensOpenAi}};
  std::vector<std::pair<std::string, std::string>> headers;
  if (const std::string key = s.ORVEX_GATEWAY_KEY.get(); !key.empty()) headers.emplace_back("Authorization", "Bearer " + key);

  std::optional<std::string> failure;
  Reply reply;
  try {
    reply = co_await post(base + "/v1/chat/completions", std::move(body), std::move(headers), *timeout,
                          kGatewayConnect, deadline);
  } catch (const std::exception& e) {
    failure = kind_of(e) + ": " + e.what();
  }
  if (failure) {
    logf("[chat.complete] gateway 连接/超时异常: {}", *failure);
    co_return std::nullopt;
  }
  // Auth refusals are logged without the body; other statuses with an excerpt.
  if (reply.status == 401 || reply.status == 403) {
    logf("[chat.complete] gateway 鉴权失败 {}（需配置 ORVEX_GATEWAY_KEY）", reply.status);
    co_return std::nullopt;
  }
  if (reply.status != 200) {
    logf("[chat.complete] gateway 返回 {}: {}", reply.status, utf8_prefix(reply.body, kExcerpt));
    co_return std::nullopt;
  }
  try {
    co_return openai_content(reply.body);
  } catch (const std::exception&) {
    // An unreadable 200 is no answer; the caller falls back.
  }
  co_return std::nullopt;
}

// --- Anthropic -----------------------------------------------------------

asio::awaitable<std::string> ChatService::anthropic_call(Json system, Json messages, bool chat, Deadline deadline) {
  const config::Settings& s = config::settings();
  // With no budget left this still throws ChatUnavailable, keeping the Anthropic channel's
  // throw-only contract, with TimeoutError as the kind.
  const std::optional<milliseconds> timeout = budgeted(seconds_ms(s.LLM_TIMEOUT_S.get()), deadline);
  const char* what = chat ? "对话失败" : "补全失败";
  if (!timeout) throw ChatUnavailable(std::string(what) + "：TimeoutError");
  // The body asks for adaptive thinking; non-text blocks this may add are skipped by the loop
  // below.
  Json body{{"model", s.LLM_MODEL.get()},
            {"max_tokens", kMaxTokensAnthropic},
            {"thinking", Json{{"type", "adaptive"}}},
            {"system", std::move(system)},
            {"messages", std::move(messages)}};
  std::vector<std::pair<std::string, std::string>> headers{
      {"x-api-key", s.LLM_API_KEY.get()}, {"anthropic-version", kAnthropicVersion}};
  const std::string url = base_of(s.ANTHROPIC_BASE_URL.get()) + "/v1/messages";

  std::optional<std::string> failure_kind;
  std::string failure_text;
  std::string text;
  try {
    Reply reply = co_await post(url, std::move(body), std::move(headers), *timeout, kAnthropicConnect, deadline);
    // Any non-200 becomes an ApiStatusError, so the same catch turns it into a kind name.
    if (reply.status != 200) throw ApiStatusError(reply.status, reply.body);
    const Json j = Json::parse(reply.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw BadReply("APIResponseValidationError", "响应不是有效的 JSON 对象");
    auto content = j.find("content");
    if (content == j.end() || !content->is_array()) throw BadReply("APIResponseValidationError", "缺少 content");
    // Text blocks are joined in order; blocks of any other type or without a string text are
    // ignored.
    for (const Json& block : *content) {
      if (block.is_object() && block.value("type", "") == "text" && block.contains("text") &&
          block.at("text").is_string()) {
        text += block.at("text").get<std::string>();
      }
    }
  } catch (const std::exception& e) {
    failure_kind = kind_of(e);
    failure_text = e.what();
  }
  // Only the kind reaches the ChatUnavailable text the user sees; the full message, which may hold
  // part of the reply body, is logged and only for chat turns.
  if (failure_kind) {
    if (chat) logf("[chat] 对话失败: {}: {}", *failure_kind, failure_text);
    throw ChatUnavailable(std::string(what) + "：" + *failure_kind);
  }
  text = trim(text);
  // No text blocks, or only whitespace, is a failure too.
  if (text.empty()) throw ChatUnavailable("空回复");
  co_return text;
}

asio::awaitable<std::string> ChatService::respond_via_anthropic(std::vector<ChatMessage> messages, std::string mode) {
  if (!anthropic_enabled()) {
    throw ChatUnavailable("gateway 不可达，且未配置 Anthropic key（设 ORVEX_GATEWAY_KEY 或 ORVEX_API_KEY）");
  }
  const std::vector<ChatMessage> kept = filter_conversation(messages);
  if (kept.empty()) throw ChatUnavailable("空消息");
  // The mode prompt and the snapshot go as two separate system text blocks, not one joined string.
  Json system = Json::array({Json{{"type", "text"}, {"text", _system_for(mode)}},
                             Json{{"type", "text"}, {"text", snapshot_()}}});
  // No deadline: chat turns are bounded only by LLM_TIMEOUT_S.
  std::string text = co_await anthropic_call(std::move(system), conversation_json(kept), true, std::nullopt);
  co_return text;
}

asio::awaitable<std::string> ChatService::complete_via_anthropic(std::string system, std::string user,
                                                                 Deadline deadline) {
  if (!anthropic_enabled()) throw ChatUnavailable("gateway 不可达，且未配置 Anthropic key");
  Json messages = Json::array({Json{{"role", "user"}, {"content", user}}});
  // Here the system prompt is sent as a plain JSON string.
  std::string text = co_await anthropic_call(Json(system), std::move(messages), false, deadline);
  co_return text;
}

// --- DeepSeek ------------------------------------------------------------

asio::awaitable<std::optional<std::string>> ChatService::deepseek_call(Json messages, const char* tag,
                                                                       Deadline deadline) {
  const config::Settings& s = config::settings();
  // The tag sets the logging: only "[ds-chat]" logs non-200 replies; both tags log exceptions.
  const bool chat = std::string_view(tag) == "[ds-chat]";
  const std::optional<milliseconds> timeout = budgeted(seconds_ms(s.DEEPSEEK_TIMEOUT_S.get()), deadline);
  if (!timeout) co_return std::nullopt;
  Json body{{"model", s.DEEPSEEK_MODEL.get()}, {"messages", std::move(messages)}, {"max_tokens", kMaxTokensOpenAi}};
  // Content-Type application/json comes with every JSON post.
  std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + s.DEEPSEEK_API_KEY.get()}};
  const std::string url = base_of(s.DEEPSEEK_BASE_URL.get()) + "/v1/chat/completions";

  std::optional<std::string> failure;
  std::optional<std::string> text;
  try {
    Reply reply = co_await post(url, std::move(body), std::move(headers), *timeout, kDeepseekConnect, deadline);
    if (reply.status != 200) {
      if (chat) logf("[ds-chat] DeepSeek 返回 {}: {}", reply.status, utf8_prefix(reply.body, kExcerpt));
      co_return std::nullopt;
    }
    text = openai_content(reply.body);
  } catch (const std::exception& e) {
    failure = kind_of(e) + ": " + e.what();
  }
  if (failure) {
    if (chat) {
      logf("[ds-chat] DeepSeek 调用失败: {}", *failure);
    } else {
      logf("[ds-complete] DeepSeek 补全失败: {}", *failure);
    }
    co_return std::nullopt;
  }
  co_return text;
}

asio::awaitable<std::optional<std::string>> ChatService::respond_via_deepseek(std::vector<ChatMessage> messages,
                                                                              std::string mode) {
  // Disabled or without a key, DeepSeek is skipped quietly and the caller sees nullopt.
  if (!deepseek_enabled()) co_return std::nullopt;
  const std::vector<ChatMessage> kept = filter_conversation(messages);
  if (kept.empty()) co_return std::nullopt;
  Json msgs = Json::array();
  msgs.push_back(Json{{"role", "system"}, {"content", _system_for(mode) + "\n\n" + snapshot_()}});
  for (Json& m : conversation_json(kept)) msgs.push_back(std::move(m));
  std::optional<std::string> text = co_await deepseek_call(std::move(msgs), "[ds-chat]", std::nullopt);
  co_return text;
}

asio::awaitable<std::optional<std::string>> ChatService::complete_via_deepseek(std::string system, std::string user,
                                                                               Deadline deadline) {
  if (!deepseek_enabled()) co_return std::nullopt;
  std::optional<std::string> text = co_await deepseek_call(one_shot_messages(system, user), "[ds-complete]", deadline);
  co_return text;
}

// --- orchestration -------------------------------------------------------

asio::awaitable<std::string> ChatService::respond(std::vector<ChatMessage> messages, std::string mode) {
  // The messages are copied into the first two channels and moved only into the last, so every
  // channel gets the whole conversation.
  std::optional<std::string> gateway = co_await respond_via_gateway(messages, mode);
  // An empty string counts as no answer, the same as nullopt.
  if (gateway && !gateway->empty()) co_return *gateway;
  log_line("[chat] gateway 不可用或返回空，降级到 Anthropic");

  std::optional<std::string> anthropic_error;
  std::string answer;
  try {
    // respond_via_anthropic throws when unconfigured or failing; any exception here only logs its
    // message and moves on to DeepSeek.
    answer = co_await respond_via_anthropic(messages, mode);
  } catch (const std::exception& e) {
    anthropic_error = e.what();
  }
  if (!anthropic_error) co_return answer;
  logf("[chat] Anthropic 也失败: {}，降级到 DeepSeek", *anthropic_error);

  std::optional<std::string> deepseek = co_await respond_via_deepseek(std::move(messages), std::move(mode));
  if (deepseek && !deepseek->empty()) co_return *deepseek;
  throw ChatUnavailable("gateway / Anthropic / DeepSeek 均不可用");
}

// Same order as respond; the deadline is shared, so time spent on the gateway shortens what
// Anthropic and DeepSeek get.
asio::awaitable<Completion> ChatService::complete_within(std::string system, std::string user, Deadline deadline) {
  const config::Settings& s = config::settings();
  std::optional<std::string> gateway = co_await complete_via_gateway(system, user, deadline);
  // The model named is the configured one for the channel that answered, read at the moment it
  // answers.
  if (gateway && !gateway->empty()) co_return Completion{*gateway, s.ORVEX_GATEWAY_MODEL.get()};

  std::optional<std::string> anthropic_error;
  std::string answer;
  try {
    answer = co_await complete_via_anthropic(system, user, deadline);
  } catch (const std::exception& e) {
    anthropic_error = e.what();
  }
  if (!anthropic_error) co_return Completion{answer, s.LLM_MODEL.get()};
  logf("[chat.complete] Anthropic 失败: {}，降级到 DeepSeek", *anthropic_error);

  std::optional<std::string> deepseek = co_await complete_via_deepseek(std::move(system), std::move(user), deadline);
  if (deepseek && !deepseek->empty()) co_return Completion{*deepseek, s.DEEPSEEK_MODEL.get()};
  throw ChatUnavailable("gateway / Anthropic / DeepSeek 补全均不可用");
}

// No deadline, and the model name is dropped.
asio::awaitable<std::string> ChatService::complete(std::string system, std::string user) {
  Completion c = co_await complete_within(std::move(system), std::move(user), std::nullopt);
  co_return c.text;
}

}  // namespace orvex::ai
