#pragma once
// Conversation log lines as Claude Code and Codex write them, for search fixtures.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace support {

// A Claude Code user message with one text part, and the working directory when given.
std::string claude_line(const std::string& text, std::optional<std::string> cwd = std::nullopt);
// A Codex agent message event.
std::string codex_message(const std::string& text);
// A Codex session header with the given payload.
std::string codex_meta(const nlohmann::json& payload);

}  // namespace support
