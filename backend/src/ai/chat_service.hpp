#pragma once
// The chat layer: one reply from a language model, never a loud failure. Three
// channels are tried in a fixed order — the local OpenAI-compatible Orvex
// gateway, the Anthropic Messages API, DeepSeek (off unless enabled) — and
// when none answers a single ChatUnavailable carries the reason.
//
// Every channel sends a read-only system prompt. Nothing here can trade:
// the service only talks to the model endpoints and hands text back.
//
// Threads: the operations are coroutines on the event loop (the snapshot is
// built there); each HTTP request blocks one thread of the service's own
// pool, so a slow model neither holds the loop nor starves the HTTP
// server's workers. Keys, models, URLs, time-outs and the enabled flags are
// read from the settings at every call and keys are never logged.
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ai/chat_unavailable.hpp"
#include "async/loop.hpp"
#include "core/json.hpp"

namespace orvex::ai {

// One entry of a conversation as the route receives it.
struct ChatMessage {
  std::string role;  // "user" or "assistant" are sent; anything else is dropped
  std::string content;
};

// A one-shot answer and the model that gave it.
struct Completion {
  std::string text;
  std::string model;
};

using Clock = std::chrono::steady_clock;
// The end of a call's time budget over every channel it tries; nullopt: only
// each channel's own time-out applies.
using Deadline = std::optional<Clock::time_point>;

// Entries kept for a model: role "user" or "assistant" and content not blank.
std::vector<ChatMessage> filter_conversation(const std::vector<ChatMessage>& messages);

// The first `n` characters (code points) of a UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t n);

// One warning line for each configured chat base URL that is plain http to a
// host other than this machine (keys would travel in the clear). Returns
// the lines it printed.
std::vector<std::string> warn_cleartext_bases();

class ChatService {
 public:
  // The live snapshot, built on the loop for every channel tried.
  using SnapshotFn = std::function<std::string()>;

  explicit ChatService(SnapshotFn snapshot, std::size_t threads = 4);
  ~ChatService();
  ChatService(const ChatService&) = delete;
  ChatService& operator=(const ChatService&) = delete;

  // A chat turn: gateway, then Anthropic, then DeepSeek. Throws
  // ChatUnavailable("gateway / Anthropic / DeepSeek 均不可用") when none answers.
  boost::asio::awaitable<std::string> respond(std::vector<ChatMessage> messages, std::string mode);

  // A one-shot system + user completion in the same order, without history
  // or snapshot. Throws ChatUnavailable("gateway / Anthropic / DeepSeek 补全均不可用").
  boost::asio::awaitable<std::string> complete(std::string system, std::string user);
  // The same, bounded by `deadline` over all channels (each request's
  // time-out is cut to what is left; a channel with no time left is skipped),
  // and telling which model answered.
  boost::asio::awaitable<Completion> complete_within(std::string system, std::string user, Deadline deadline);

  // The channels one by one. Gateway and DeepSeek answer the text or
  // nullopt and never throw; Anthropic answers the text or throws
  // ChatUnavailable.
  boost::asio::awaitable<std::optional<std::string>> respond_via_gateway(std::vector<ChatMessage> messages,
                                                                         std::string mode);
  boost::asio::awaitable<std::string> respond_via_anthropic(std::vector<ChatMessage> messages, std::string mode);
  boost::asio::awaitable<std::optional<std::string>> respond_via_deepseek(std::vector<ChatMessage> messages,
                                                                          std::string mode);
  boost::asio::awaitable<std::optional<std::string>> complete_via_gateway(std::string system, std::string user,
                                                                          Deadline deadline = std::nullopt);
  boost::asio::awaitable<std::string> complete_via_anthropic(std::string system, std::string user,
                                                             Deadline deadline = std::nullopt);
  boost::asio::awaitable<std::optional<std::string>> complete_via_deepseek(std::string system, std::string user,
                                                                           Deadline deadline = std::nullopt);

  // Whether any channel could be tried: a gateway URL, or Anthropic or
  // DeepSeek enabled with a key.
  static bool any_channel_configured();

  // Ends every request in flight (each then counts as a failed channel);
  // later calls work again. Any thread.
  void close();

 private:
  struct Reply {
    int status = 0;
    std::string body;
  };
  boost::asio::awaitable<Reply> post(std::string url, Json body, std::vector<std::pair<std::string, std::string>> headers,
                                     std::chrono::milliseconds timeout, std::chrono::milliseconds connect_timeout,
                                     Deadline deadline = std::nullopt);
  boost::asio::awaitable<std::optional<std::string>> deepseek_call(Json messages, const char* tag, Deadline deadline);
  boost::asio::awaitable<std::string> anthropic_call(Json system, Json messages, bool chat, Deadline deadline);
  std::shared_ptr<const std::atomic<bool>> abort_flag() const;

  SnapshotFn snapshot_;
  async::WorkerPool pool_;
  mutable std::mutex mu_;
  std::shared_ptr<std::atomic<bool>> abort_;  // guarded by mu_; replaced by close()
};

}  // namespace orvex::ai
