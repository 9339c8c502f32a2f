// What the daemon's plugin inside OpenCode reports (plugin.js), in the daemon's terms. The plugin
// posts OpenCode's own events ({id, type, properties}) with the session's directory beside them.
#include "agents/opencode/opencode.hpp"

namespace agents::opencode {

namespace {

using nlohmann::json;

std::string text_of(const json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const json& properties_of(const json& body) {
    static const json kNone = json::object();
    if (!body.is_object()) return kNone;
    auto it = body.find("properties");
    return it != body.end() && it->is_object() ? *it : kNone;
}

}  // namespace

std::optional<ChannelEvent> channel_event(std::string_view name, const json& body) {
    const json& p = properties_of(body);
    ChannelEvent e;
    e.session_id = text_of(p, "sessionID");
    if (auto dir = text_of(body, "directory"); !dir.empty()) e.cwd = std::move(dir);

    if (name == "permission.asked") {
        // {id, sessionID, permission, patterns, metadata, always, tool: {messageID, callID}}
        e.tool_use_id = text_of(p, "id");
        e.tool_name = text_of(p, "permission");
        if (e.session_id.empty() || e.tool_use_id.empty() || e.tool_name.empty()) return std::nullopt;
        json input = json::object();
        if (auto it = p.find("metadata"); it != p.end() && it->is_object()) input = *it;
        if (auto it = p.find("patterns"); it != p.end() && it->is_array()) input["patterns"] = *it;
        e.tool_input = std::move(input);
        e.kind = ChannelEvent::Kind::Permission;
        return e;
    }
    if (name == "permission.replied") {
        // {sessionID, requestID, reply}: answered at the keyboard.
        e.tool_use_id = text_of(p, "requestID");
        if (e.session_id.empty()) return std::nullopt;
        e.kind = ChannelEvent::Kind::Resolved;
        return e;
    }
    if (name == "session.idle") {
        if (e.session_id.empty()) return std::nullopt;
        e.kind = ChannelEvent::Kind::Turn;
        e.message = text_of(body, "lastMessage");
        return e;
    }
    if (name == "question.asked") {
        // {id, sessionID, questions: [{question, header, options}], tool}
        if (e.session_id.empty()) return std::nullopt;
        e.kind = ChannelEvent::Kind::Attention;
        e.reason = "question";
        if (auto it = p.find("questions"); it != p.end() && it->is_array() && !it->empty())
            e.message = text_of(it->front(), "question");
        return e;
    }
    if (name == "session.attention") {
        // The plugin's own: a permission dialog is open at the keyboard.
        e.session_id = text_of(body, "sessionID");
        e.reason = text_of(body, "reason");
        if (e.session_id.empty() || (e.reason != "permission" && e.reason != "question" && e.reason != "idle"))
            return std::nullopt;
        e.kind = ChannelEvent::Kind::Attention;
        e.message = text_of(body, "message");
        return e;
    }
    return std::nullopt;
}

std::string approval_answer(const ChannelDecision& decision) {
    json answer{{"reply", decision.allow ? "once" : "reject"}};
    if (!decision.allow && !decision.message.empty()) answer["message"] = decision.message;
    return answer.dump();
}

}  // namespace agents::opencode
