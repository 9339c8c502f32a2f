#include "api/handlers.hpp"
#include "session_reader/mod.hpp"
#include "util/text.hpp"

namespace api {
namespace {

// Characters of a session's opening message shown in the list: enough to tell two sessions of
// one folder apart.
constexpr std::size_t kOpeningChars = 80;

// The opening words of the earliest message of a person the session's window holds.
std::optional<std::string> opening_words(const models::AgentSession& s) {
    for (const auto& m : s.recent_messages) {
        if (m.role != "user") continue;
        auto text = util::trim_unicode(m.text);
        if (text.empty()) continue;
        return std::string(util::truncate_chars(text, kOpeningChars));
    }
    return std::nullopt;
}

}  // namespace

Awaitable list_sessions(State state, Request&) {
    co_return shared_json_response(state->session_listing->get(state->sessions->load(), [](const auto& sessions) {
        auto list = nlohmann::json::array();
        for (const auto& s : sessions) {
            nlohmann::json summary = {
                {"agentType", models::to_string(s.agent_type)},
                {"cwd", s.cwd ? nlohmann::json(*s.cwd) : nlohmann::json(nullptr)},
                {"id", s.id},
                {"isActive", s.is_active},
                {"messageCount", s.recent_messages.size()},
                {"threadName", s.thread_name ? nlohmann::json(*s.thread_name) : nlohmann::json(nullptr)},
                {"updatedAt", util::format_rfc3339_z(s.updated_at)}};
            if (auto opening = opening_words(s)) summary["firstMessage"] = std::move(*opening);
            list.push_back(std::move(summary));
        }
        return dump_json({{"sessions", std::move(list)}});
    }));
}

Awaitable get_session(State state, Request& req) {
    const std::string& id = req.params.at(0);
    auto snapshot = state->sessions->load();
    // Messages appended since the list was read, as the log tail has read them: such an answer
    // is made afresh, not kept.
    if (const auto* found = session_reader::find_session(*snapshot, id)) {
        auto live = state->live_messages->after(found->agent_type, found->id, found->recent_messages.read_through());
        if (!live.empty()) {
            std::vector<models::SessionMessage> all(found->recent_messages.begin(), found->recent_messages.end());
            all.insert(all.end(), std::make_move_iterator(live.begin()), std::make_move_iterator(live.end()));
            if (all.size() > session_reader::kMaxMessages)
                all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(session_reader::kMaxMessages));
            models::AgentSession session = *found;
            session.recent_messages = models::MessageList(std::move(all));
            co_return json_response(200, models::to_json(session));
        }
    }
    auto body = state->session_details->get(std::move(snapshot), id, [&](const auto& sessions) {
        const auto* found = session_reader::find_session(sessions, id);
        return found ? std::make_shared<const std::string>(dump_json(models::to_json(*found))) : nullptr;
    });
    if (!body) co_return error_response(404, "session not found");
    co_return shared_json_response(std::move(body));
}

}  // namespace api
