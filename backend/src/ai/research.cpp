/*
 * Turns a strategy signal into a model-written research note. research_user_prompt serializes the
 * signal fields and market context under fixed headings; ResearchEnricher::enrich turns the
 * configured budget into one deadline and asks ChatService for a completion within it;
 * parse_research_note checks the reply against the fixed schema and stamps the answering model's
 * name. Exceptions and malformed replies are logged and become nullopt rather than reaching the
 * engine.
 */
#include "ai/research.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include "ai/chat_service.hpp"
#include "ai/model_json.hpp"
#include "core/log.hpp"

namespace orvex::ai {

namespace asio = boost::asio;

namespace {
// True only for a string equal to one of the listed values; matching is case-sensitive, so
// "Support" fails.
bool one_of(const Json& v, std::initializer_list<const char*> allowed) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  for (const char* a : allowed) {
    if (s == a) return true;
  }
  return false;
}

// An empty string counts as blank too, so an empty rationale is rejected like a whitespace-only
// one.
bool blank(const std::string& s) {
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}
}  // namespace

std::string research_system_prompt() {
  return "你是 Orvex 的交易研究助手，只读：你无权下单、审批或平仓，只给研究意见。"
         "请根据下面给出的策略信号和市场数据，独立评估这个信号是否值得做，只依据给出的数据，不编造新闻或价格。"
         "严格只输出 JSON(不要代码块、不要多余文字),schema:\n"
         "{\"stance\": \"support|neutral|caution|against\", \"confidence\": \"low|medium|high\", "
         "\"rationale\": \"一两句中文理由\", \"key_risks\": [\"主要风险\"]}";
}

std::string research_user_prompt(const ResearchRequest& r) {
  Json signal;
  signal["strategy_name"] = r.strategy_name;
  signal["symbol"] = r.symbol;
  signal["side"] = r.side;
  signal["signal"] = r.signal;
  signal["strategy_reason"] = r.strategy_reason;
  return "策略信号：\n" + dump_json(signal) + "\n\n市场数据：\n" + dump_json(r.market) + "\n\n请输出研究意见(严格 JSON)。";
}

std::optional<Json> parse_research_note(std::string_view text, const std::string& model) {
  std::optional<Json> obj = extract_json_object(text);
  if (!obj) return std::nullopt;
  const Json& o = *obj;
  const Json stance = o.value("stance", Json(nullptr));
  const Json confidence = o.value("confidence", Json(nullptr));
  const Json rationale = o.value("rationale", Json(nullptr));
  // An absent key_risks reads as an empty list and passes; a present non-array fails the whole
  // note.
  const Json risks = o.value("key_risks", Json::array());
  if (!one_of(stance, {"support", "neutral", "caution", "against"})) return std::nullopt;
  if (!one_of(confidence, {"low", "medium", "high"})) return std::nullopt;
  if (!rationale.is_string() || blank(rationale.get<std::string>())) return std::nullopt;
  if (!risks.is_array()) return std::nullopt;
  for (const Json& k : risks) {
    if (!k.is_string()) return std::nullopt;
  }
  // The note is rebuilt from the validated fields only, so any extra keys in the reply are
  // dropped.
  Json note;
  note["rationale"] = rationale;
  note["confidence"] = confidence;
  note["stance"] = stance;
  note["key_risks"] = risks;
  note["model"] = model;
  return note;
}

ResearchEnricher::ResearchEnricher(ChatService& chat, std::function<double()> budget_s)
    : chat_(chat), budget_s_(std::move(budget_s)) {}

asio::awaitable<std::optional<Json>> ResearchEnricher::enrich(ResearchRequest request) {
  if (!ChatService::any_channel_configured()) co_return std::nullopt;
  // An unset reader falls back to 8 seconds; a NaN, infinite, zero or negative budget skips the
  // request entirely.
  const double budget = budget_s_ ? budget_s_() : 8.0;
  if (!std::isfinite(budget) || budget <= 0) co_return std::nullopt;
  // Example: a budget of 2.5 rounds to 2500 ms, so the deadline lies 2.5 s from now for the whole
  // completion.
  const Deadline deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<long long>(std::llround(budget * 1000.0)));
  const std::string user = research_user_prompt(request);

  std::optional<std::string> unavailable;
  Completion answer;
  try {
    answer = co_await chat_.complete_within(research_system_prompt(), user, deadline);
  } catch (const std::exception& e) {
    unavailable = e.what();
  }
  if (unavailable) {
    logf("[research] 无研究意见 ({}/{}): {}", request.strategy_name, request.symbol, *unavailable);
    co_return std::nullopt;
  }
  std::optional<Json> note = parse_research_note(answer.text, answer.model);
  if (!note) logf("[research] 模型回复不是有效的研究意见，已忽略 ({}/{})", request.strategy_name, request.symbol);
  co_return note;
}

}  // namespace orvex::ai
