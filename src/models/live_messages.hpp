#pragma once
// Messages the live tail has read from the logs of listed sessions that the published session list
// does not hold yet: the list is rebuilt every few seconds, while the tail reads a line as soon as
// it is written. A session's answer is its listed messages followed by these.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "models.hpp"

namespace models {

class LiveMessages {
public:
    // Per session, as many as a session lists.
    static constexpr std::size_t kKeep = 100;

    // A message read from a session's log, from the line that ends at byte `end` of it.
    void add(AgentType agent, const std::string& session_id, std::int64_t end, SessionMessage message);
    // The published list holds this session's log read through `through` bytes: what ends there
    // or before is no longer needed.
    void settle(AgentType agent, const std::string& session_id, std::int64_t through);
    // The log is no longer followed (or was cut short): nothing of it is kept.
    void forget(AgentType agent, const std::string& session_id);

    // The messages whose lines end after `through`, oldest first.
    std::vector<SessionMessage> after(AgentType agent, const std::string& session_id, std::int64_t through) const;

private:
    struct Read {
        std::int64_t end;
        SessionMessage message;
    };
    static std::string key(AgentType agent, const std::string& session_id);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::deque<Read>> logs_;
};

}  // namespace models
