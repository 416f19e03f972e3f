/*
 * Pulls one JSON object out of a model's free-text answer by trimming it, unwrapping a leading
 * code fence and parsing the outermost brace span.
 */
#include "ai/model_json.hpp"

#include <cctype>
#include <string>

namespace orvex::ai {

std::optional<Json> extract_json_object(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.starts_with("```")) {
    const std::size_t second = text.find("```", 3);
    // Without a closing fence the text stays whole; a tag such as json after the opening fence
    // stays in but sits before the first brace.
    if (second != std::string_view::npos) text = text.substr(3, second - 3);
  }
  const std::size_t first = text.find('{');
  const std::size_t last = text.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return std::nullopt;
  // Parsing without exceptions: invalid JSON yields a discarded value instead of throwing.
  Json j = Json::parse(text.substr(first, last - first + 1), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace orvex::ai
