#include "app/api/chat_routes.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/briefing.hpp"
#include "ai/chat_service.hpp"
#include "app/api/body_lists.hpp"
#include "app/context.hpp"
#include "http/validation.hpp"

namespace orvex::app::api {

namespace asio = boost::asio;

namespace {

// ChatRequest: messages (role "user" or "assistant", content text), mode
// "default" or "devil". Every bad field is named in one 422.
struct ChatBody {
  std::vector<ai::ChatMessage> messages;
  std::string mode;
};

ChatBody read_chat_body(const http::Request& req) {
  http::BodyReader body(req);
  body.require_object();
  ChatBody out;
  out.mode = body.choice_or("mode", {"default", "devil"}, "default");
  std::vector<http::FieldError> errors;
  const Json& raw = body.raw();
  auto it = raw.is_object() ? raw.find("messages") : raw.end();
  if (raw.is_object()) {
    if (it == raw.end() || it->is_null()) {
      errors.push_back({{"body", "messages"}, "缺少必填字段"});
    } else if (!it->is_array()) {
      errors.push_back({{"body", "messages"}, "应为列表"});
    } else {
      for (std::size_t i = 0; i < it->size(); ++i) {
        const Json& m = (*it)[i];
        const std::string idx = std::to_string(i);
        if (!m.is_object()) {
          errors.push_back({{"body", "messages", idx}, "应为对象"});
          continue;
        }
        ai::ChatMessage msg;
        auto role = m.find("role");
        if (role == m.end() || role->is_null()) {
          errors.push_back({{"body", "messages", idx, "role"}, "缺少必填字段"});
        } else if (!role->is_string() || (*role != "user" && *role != "assistant")) {
          errors.push_back({{"body", "messages", idx, "role"}, "应为以下之一: user, assistant"});
        } else {
          msg.role = role->get<std::string>();
        }
        auto content = m.find("content");
        if (content == m.end() || content->is_null()) {
          errors.push_back({{"body", "messages", idx, "content"}, "缺少必填字段"});
        } else if (!content->is_string()) {
          errors.push_back({{"body", "messages", idx, "content"}, "应为文本"});
        } else {
          msg.content = content->get<std::string>();
        }
        out.messages.push_back(std::move(msg));
      }
    }
  }
  finish_with(body, std::move(errors));
  return out;
}

asio::awaitable<http::Response> chat(ai::ChatService* service, http::Request req) {
  require_context();
  ChatBody body = read_chat_body(req);
  std::optional<std::string> unavailable;
  std::string reply;
  try {
    reply = co_await service->respond(std::move(body.messages), std::move(body.mode));
  } catch (const ai::ChatUnavailable& e) {
    unavailable = e.what();
  }
  if (unavailable) reply = "Orvex 暂时无法回复（" + *unavailable + "）。请稍后再试。";
  Json out;
  out["reply"] = std::move(reply);
  co_return http::Response::json(out);
}

asio::awaitable<http::Response> briefing(ai::BriefingService* service, http::Request) {
  require_context();
  Json out = co_await service->fast();
  co_return http::Response::json(out);
}

asio::awaitable<http::Response> refresh(ai::BriefingService* service, http::Request) {
  require_context();
  Json out = co_await service->generate();
  co_return http::Response::json(out);
}

}  // namespace

http::Router chat_routes(ai::ChatService& chat_service, ai::BriefingService& briefing_service) {
  http::Router r;
  ai::ChatService* c = &chat_service;
  ai::BriefingService* b = &briefing_service;
  r.add_loop("POST", "/chat", [c](http::Request req) { return chat(c, std::move(req)); });
  r.add_loop("GET", "/briefing", [b](http::Request req) { return briefing(b, std::move(req)); });
  r.add_loop("POST", "/briefing/refresh", [b](http::Request req) { return refresh(b, std::move(req)); });
  return r;
}

}  // namespace orvex::app::api
