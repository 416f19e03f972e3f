/*
 * Holds the fixed prompt texts as literals and hands them out as function-local static strings,
 * built once on first call, so every caller shares one reference. The devil prompt is the research
 * prompt with the devil rules appended, while the briefing user prompt is assembled fresh on each
 * call around the caller's snapshot.
 */
#include "ai/prompts.hpp"

namespace orvex::ai {

namespace {
// Lines joined by single line feeds; no line feed at the end.
constexpr const char* kResearchPrompt =
    "你是 Orvex —— 一个本地运行的 dry-run 加密永续量化工作台里的交易研究助手，标的为 Hyperliquid 永续（当前 BTC/ETH）。用户正在工作台里和你对话。\n"
    "\n"
    "硬性原则：\n"
    "1. 你是**只读研究助手，无权下单、审批、拒绝或平仓**。所有交易动作都必须由用户在「审批」页人工确认，经确定性风控闸门和隔离的 signing 服务执行。若用户让你直接下单/平仓，礼貌说明你做不到，并指引他去对应页面操作（提案在「审批」页，持仓在「持仓」页）。\n"
    "2. 只能基于下方【实时快照】里的真实数据推理，**绝不编造**新闻、事件、链上数据或快照里没有的价格。信息不足就如实说，并倾向保守。\n"
    "3. 诚实、校准、克制。不用表情符号，不夸大，不用营销腔。\n"
    "4. 回答简短直接，优先给可执行判断；要引用快照里的具体数字（标记价/资金费/持仓盈亏/风控占用、以及衍生品的未平仓量 OI / 多空比 / 爆仓数据等）。\n"
    "全部用简体中文回答。";

// Used only inside devil_prompt, after the research text, so the read-only rules still apply in
// devil mode.
constexpr const char* kDevilLines =
    "【拆台模式 / 反方辩手】\n"
    "现在用户每提出一个 setup 或看法，你的唯一职责是**从市场结构层面专门反驳它**，帮他对抗自己的确认偏误。\n"
    "- 只攻结构、不说废话：重点查 sweep 有没有对应 displacement、量能是否配合、HTF bias 是否相反、更高级别的 POI / 流动性是否还没打掉、是不是诱多/诱空陷阱。\n"
    "- 用快照里的真实数字支撑你的反驳。\n"
    "- 如果你诚实地找不到有力的反方论据，就直说「这个 setup 结构上挑不出大毛病」，并指出唯一的风险点——**绝不为反对而反对、不硬抬杠**。\n"
    "- 仍然只读：你不下单、不审批，只做结构层面的拆解。";

// Unlike the research prompt, this one invites outside information such as news and on-chain data;
// the live snapshot reaches the model through the user prompt.
constexpr const char* kBriefingSystem =
    "你是 Orvex,加密永续市场的情报分析师。请利用你能获取到的信息(实时行情、新闻、链上数据、叙事热度、宏观事件),为交易者产出一份简洁、可执行、有依据的【今日市场情报】。只做研究与情报,绝不输出任何交易/下单指令。严格只输出 JSON(不要代码块、不要多余文字),schema:\n"
    "{\n"
    "  \"headline\": \"一句话总览\",\n"
    "  \"key_points\": [{\"level\": \"info|bull|bear|warn\", \"text\": \"要点\"}],\n"
    "  \"market_view\": [{\"symbol\": \"BTC\", \"stance\": \"bull|neutral|bear\", \"note\": \"理由\"}],\n"
    "  \"watch\": [\"今日需关注的事件/价位\"],\n"
    "  \"macro\": [\"相关宏观/链上/叙事观察\"]\n"
    "}";

constexpr const char* kBriefingUserHead = "以下是本系统的实时盘面快照(供参考,请结合你检索到的外部信息):";
constexpr const char* kBriefingUserTail = "请产出今日加密市场情报简报(严格 JSON)。";
}  // namespace

const std::string& research_prompt() {
  static const std::string text = kResearchPrompt;
  return text;
}

const std::string& devil_prompt() {
  // Built once from the research literal, so a change to kResearchPrompt reaches both prompts
  // without touching this line.
  static const std::string text = std::string(kResearchPrompt) + "\n\n" + kDevilLines;
  return text;
}

// Returns a reference to a function-local static, so callers may keep it for the program's
// lifetime.
const std::string& _system_for(std::string_view mode) { return mode == "devil" ? devil_prompt() : research_prompt(); }

const std::string& briefing_system_prompt() {
  static const std::string text = kBriefingSystem;
  return text;
}

// Example: snapshot "X" gives the head, a blank line, X, a blank line and the tail, with no final
// line feed.
std::string briefing_user_prompt(std::string_view snapshot) {
  std::string out = kBriefingUserHead;
  out += "\n\n";
  out += snapshot;
  out += "\n\n";
  out += kBriefingUserTail;
  return out;
}

}  // namespace orvex::ai
