#include "models.hpp"

namespace models {
namespace {
template <class T>
nlohmann::json opt(const std::optional<T>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
}  // namespace

std::string_view to_string(AgentType t) {
    switch (t) {
        case AgentType::Claude: return "claude";
        case AgentType::Codex: return "codex";
        case AgentType::Opencode: return "opencode";
        case AgentType::Tidewright: return "tidewright";
        case AgentType::Sun: return "sun";
        case AgentType::Node: return "node";
        case AgentType::Python: return "python";
        case AgentType::Cargo: return "cargo";
        case AgentType::Other: return "other";
    }
    return "other";
}

nlohmann::json to_json(const SessionMessage& m) { return {{"role", m.role}, {"text", m.text}}; }

nlohmann::json to_json(const AgentSession& s) {
    auto messages = nlohmann::json::array();
    for (const auto& m : s.recent_messages) messages.push_back(to_json(m));
    return {{"id", s.id},
            {"agentType", to_string(s.agent_type)},
            {"threadName", opt(s.thread_name)},
            {"cwd", opt(s.cwd)},
            {"updatedAt", util::format_rfc3339_z(s.updated_at)},
            {"isActive", s.is_active},
            {"recentMessages", std::move(messages)}};
}

nlohmann::json to_json(const ProcessSnapshot& p) {
    return {{"pid", p.pid},
            {"name", p.name},
            {"cmd", p.cmd},
            {"cwd", opt(p.cwd)},
            {"ports", p.ports},
            {"agentType", p.agent_type ? nlohmann::json(to_string(*p.agent_type)) : nlohmann::json(nullptr)}};
}

nlohmann::json to_json(const RepoState& r) {
    return {{"path", r.path},
            {"branch", r.branch},
            {"dirty", r.dirty},
            {"ahead", r.ahead},
            {"behind", r.behind},
            {"lastCommitMsg", opt(r.last_commit_msg)},
            {"lastCommitTime", r.last_commit_time ? nlohmann::json(util::format_rfc3339_z(*r.last_commit_time))
                                                  : nlohmann::json(nullptr)}};
}

nlohmann::json to_json(const Task& t) {
    return {{"id", t.id},
            {"title", t.title},
            {"description", opt(t.description)},
            {"status", t.status},
            {"assignedSessionId", opt(t.assigned_session_id)},
            {"repoPath", opt(t.repo_path)},
            {"imageData", opt(t.image_data)},
            {"createdAt", t.created_at},
            {"updatedAt", t.updated_at}};
}

std::string dump_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace models
