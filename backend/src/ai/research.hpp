#pragma once
// The research note the strategy engine asks for on every signal: a short
// prompt with the signal and the market context goes to the first chat
// channel that answers, within a strict time budget over all channels, so a
// slow model never holds the candle-close run for long. The model gives an
// opinion only; the engine may let it lower a signal's confidence, never
// raise it.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace orvex::ai {

class ChatService;

// What the note is asked about (the engine's request, field for field).
struct ResearchRequest {
  std::string strategy_name;
  std::string symbol;
  std::string side;
  Json signal;  // {entry, stop_loss, take_profit, rr, confidence}
  std::string strategy_reason;
  Json market;  // the engine's market context
};

// The prompts of one request.
std::string research_system_prompt();
std::string research_user_prompt(const ResearchRequest& request);

// The note from a model's answer: {rationale, confidence, stance, key_risks,
// model}, or nullopt when the answer is not such an object (stance outside
// support/neutral/caution/against, confidence outside low/medium/high, a
// blank rationale, key_risks not a list of texts).
std::optional<Json> parse_research_note(std::string_view text, const std::string& model);

class ResearchEnricher {
 public:
  // `budget_s`: the whole time one note may take, read at every call.
  ResearchEnricher(ChatService& chat, std::function<double()> budget_s);

  // The note, or nullopt: no channel configured (no request), no channel
  // answered within the budget, or the answer was malformed. Never throws.
  boost::asio::awaitable<std::optional<Json>> enrich(ResearchRequest request);

 private:
  ChatService& chat_;
  std::function<double()> budget_s_;
};

}  // namespace orvex::ai
