#include "support/search_logs.hpp"

namespace support {

using nlohmann::json;

std::string claude_line(const std::string& text, std::optional<std::string> cwd) {
    json j = {{"type", "user"},
              {"message", {{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}}};
    if (cwd) j["cwd"] = *cwd;
    return j.dump() + "\n";
}

std::string codex_message(const std::string& text) {
    return json{{"type", "event_msg"}, {"payload", {{"type", "agent_message"}, {"text", text}}}}.dump() + "\n";
}

std::string codex_meta(const json& payload) {
    return json{{"type", "session_meta"}, {"payload", payload}}.dump() + "\n";
}

}  // namespace support
