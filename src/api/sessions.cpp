#include "api/handlers.hpp"
#include "session_reader/mod.hpp"

namespace api {

Awaitable list_sessions(State state, Request&) {
    auto sessions = state->sessions->load();
    auto list = nlohmann::json::array();
    for (const auto& s : *sessions) {
        list.push_back({{"agentType", models::to_string(s.agent_type)},
                        {"cwd", s.cwd ? nlohmann::json(*s.cwd) : nlohmann::json(nullptr)},
                        {"id", s.id},
                        {"isActive", s.is_active},
                        {"messageCount", s.recent_messages.size()},
                        {"threadName", s.thread_name ? nlohmann::json(*s.thread_name) : nlohmann::json(nullptr)},
                        {"updatedAt", util::format_rfc3339_z(s.updated_at)}});
    }
    co_return json_response(200, {{"sessions", std::move(list)}});
}

Awaitable get_session(State state, Request& req) {
    auto sessions = state->sessions->load();
    const auto* found = session_reader::find_session(*sessions, req.params.at(0));
    if (!found) co_return error_response(404, "session not found");
    co_return json_response(200, models::to_json(*found));
}

}  // namespace api
