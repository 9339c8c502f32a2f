#pragma once
// Text Codex puts into a user message itself, to give the model its context (the environment, the
// project's instructions, its permissions): not what the user wrote. The recent messages and the
// usage rules must agree on what a user message is.
#include <string_view>

namespace agents::codex {

inline bool is_codex_context(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r' || text.front() == '\t'))
        text.remove_prefix(1);
    static constexpr std::string_view kMarks[] = {
        "<environment_context>", "<user_instructions>", "# AGENTS.md instructions for ", "<permissions instructions>",
        "<skills_instructions>", "<turn_aborted>",      "<user_shell_command>",
    };
    for (auto mark : kMarks)
        if (text.starts_with(mark)) return true;
    return false;
}

}  // namespace agents::codex
