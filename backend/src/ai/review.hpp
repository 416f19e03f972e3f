#pragma once
// The trade review coach: puts a closed trade's plan next to what the
// market did while it was open (rebuilt from the stored 5-minute candles)
// and asks a model for a short review under five fixed headings. Reviews
// are made on request only and stored with the closed trade.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace orvex::ai {

// A one-shot system-plus-user completion through the chat channels; throws
// ChatUnavailable when no channel answers.
using CompleteFn =
    std::function<boost::asio::awaitable<std::string>(std::string system_prompt, std::string user_text)>;

// What the review route answers when no completion is wired in.
inline constexpr std::string_view kNoModelChannel = "未配置模型通道（gateway / Anthropic / DeepSeek 补全均不可用）";

// The fixed system prompt of a review.
extern const std::string_view kReviewSystemPrompt;

// How far price went for and against the trade while it was open.
struct PricePath {
  std::int64_t bars = 0;
  double range_high = 0.0;  // 2 decimals
  double range_low = 0.0;
  double mfe_pct = 0.0;  // percent, 2 decimals
  double mae_pct = 0.0;
};

// From the coin's 5-minute candle file in `data_dir`: the bars that opened
// from `opened_at` to `closed_at`. nullopt without a candle file for the
// coin, without a positive entry or without a bar in the span. Blocking
// (reads the file); throws when the file exists but cannot be read.
std::optional<PricePath> price_path(const Json& trade, const std::filesystem::path& data_dir);

// The review input: the plan, the result and the price path (or the line
// saying it could not be rebuilt, also when the candle file cannot be read).
// Blocking, like price_path.
std::string build_context(const Json& trade, const std::filesystem::path& data_dir);

class ReviewCoach {
 public:
  // `blocking` runs the database and file reads off the loop; `complete`
  // may be empty (no model channel wired): every generation then fails
  // with ChatUnavailable(kNoModelChannel).
  ReviewCoach(std::filesystem::path data_dir, CompleteFn complete, boost::asio::any_io_executor blocking);

  // A new report {"text", "created_at"} for the trade; stores nothing.
  // Throws ChatUnavailable when no model answers.
  boost::asio::awaitable<Json> generate(Json trade) const;

  // Closed trades, newest first, each with `report` (null when none).
  // Blocking (database).
  std::vector<Json> list_reviews(std::int64_t limit = 100) const;
  std::optional<Json> get_review(const std::string& trade_id) const;

  // Generates a new report for the trade, stores it and returns the trade
  // with it; nullopt when no closed trade has this id. Throws
  // ChatUnavailable (the stored report, if any, stays).
  boost::asio::awaitable<std::optional<Json>> regenerate(std::string trade_id) const;

  // Wires the model in (or out, with an empty function). Before the server
  // starts only: generation reads it without a lock.
  void set_completion(CompleteFn complete) { complete_ = std::move(complete); }

  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  std::filesystem::path data_dir_;
  CompleteFn complete_;
  boost::asio::any_io_executor blocking_;
};

}  // namespace orvex::ai
