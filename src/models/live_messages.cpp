#include "live_messages.hpp"

namespace models {

std::string LiveMessages::key(AgentType agent, const std::string& session_id) {
    return std::string(to_string(agent)) + '/' + session_id;
}

void LiveMessages::add(AgentType agent, const std::string& session_id, std::int64_t end, SessionMessage message) {
    std::lock_guard lock(mutex_);
    auto& reads = logs_[key(agent, session_id)];
    reads.push_back({end, std::move(message)});
    if (reads.size() > kKeep) reads.pop_front();
}

void LiveMessages::settle(AgentType agent, const std::string& session_id, std::int64_t through) {
    std::lock_guard lock(mutex_);
    auto it = logs_.find(key(agent, session_id));
    if (it == logs_.end()) return;
    auto& reads = it->second;
    while (!reads.empty() && reads.front().end <= through) reads.pop_front();
    if (reads.empty()) logs_.erase(it);
}

void LiveMessages::forget(AgentType agent, const std::string& session_id) {
    std::lock_guard lock(mutex_);
    logs_.erase(key(agent, session_id));
}

std::vector<SessionMessage> LiveMessages::after(AgentType agent, const std::string& session_id,
                                                std::int64_t through) const {
    std::vector<SessionMessage> out;
    std::lock_guard lock(mutex_);
    auto it = logs_.find(key(agent, session_id));
    if (it == logs_.end()) return out;
    for (const auto& r : it->second)
        if (r.end > through) out.push_back(r.message);
    return out;
}

}  // namespace models
