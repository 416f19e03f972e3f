#pragma once
// The one failure of the chat layer: no model channel produced an answer.
// Its text is short and shown to the user.
#include <stdexcept>
#include <string>

namespace orvex::ai {

class ChatUnavailable : public std::runtime_error {
 public:
  explicit ChatUnavailable(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace orvex::ai
