#pragma once
// The AI assistant group: the chat turn and the market briefing. Read-only:
// these handlers reach the chat channels and the briefing cache, nothing
// that trades, approves, closes or changes a setting.
#include "http/router.hpp"

namespace orvex::ai {
class ChatService;
class BriefingService;
}  // namespace orvex::ai

namespace orvex::app::api {

// Both services must outlive the router.
http::Router chat_routes(ai::ChatService& chat, ai::BriefingService& briefing);

}  // namespace orvex::app::api
