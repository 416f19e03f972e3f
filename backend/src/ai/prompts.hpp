#pragma once
// The fixed texts the assistant sends to language models. They state the
// read-only rules, so whichever channel answers is held to them.
#include <string>
#include <string_view>

namespace orvex::ai {

// The research assistant's system prompt (mode "default").
const std::string& research_prompt();
// The research prompt, an empty line and the devil's-advocate rules.
const std::string& devil_prompt();
// The devil's-advocate prompt for exactly "devil"; the research prompt for
// anything else ("Devil" included).
const std::string& _system_for(std::string_view mode);

// The market briefing: the system prompt with its JSON schema, and the user
// prompt around the live snapshot.
const std::string& briefing_system_prompt();
std::string briefing_user_prompt(std::string_view snapshot);

}  // namespace orvex::ai
