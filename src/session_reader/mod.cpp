/*
 * Rebuilds the shared session list in an endless loop. Each round gathers the sessions from the
 * agents' readers without duplicates, marks the active ones, journals the differences from the
 * published list, and publishes the new list only when something differs. Activity has to be
 * marked before either comparison, since both look at it. With a journal, a second thread follows
 * the logs, and the loop tells it after each round which ones to watch.
 */
#include "session_reader/mod.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "agents/agent.hpp"
#include "logging.hpp"
#include "platform/thread_name.hpp"
#include "session_reader/live_tail.hpp"

namespace session_reader {

using models::AgentSession;

std::vector<AgentSession> read_all(Caches* caches) {
    std::vector<AgentSession> all;
    // Emptied before the readers run, so that the logs watch hands to the tail afterwards come
    // from this round alone.
    if (caches) caches->listed_logs.clear();
    auto append = [&](std::vector<AgentSession> part) {
        for (auto& s : part) all.push_back(std::move(s));
    };
    for (const auto& agent : agents::all())
        if (agent.read_sessions) append(agent.read_sessions(caches));
    if (caches) caches->sweep();

    std::unordered_set<std::string> seen;
    std::vector<AgentSession> unique;
    unique.reserve(all.size());
    for (auto& s : all) {
        std::string key(models::to_string(s.agent_type));
        // The zero byte keeps type and identifier apart: without it "ab" with "c" and "a" with
        // "bc" would give the same key.
        key += '\0';
        key += s.id;
        // insert reports true only for a key not met before, so the earliest session of a pair
        // stays and the readers' order is kept.
        if (seen.insert(std::move(key)).second) unique.push_back(std::move(s));
    }
    return unique;
}

void mark_active(std::vector<AgentSession>& sessions, const std::vector<models::ProcessSnapshot>& processes) {
    for (auto& s : sessions) {
        // The flag is set afresh, so a session whose process has ended turns inactive; a process
        // without an agent type matches nothing.
        s.is_active = std::any_of(processes.begin(), processes.end(), [&](const models::ProcessSnapshot& p) {
            return p.agent_type && *p.agent_type == s.agent_type && p.cwd == s.cwd;
        });
    }
}

bool same_sessions(const std::vector<AgentSession>& a, const std::vector<AgentSession>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const AgentSession& x, const AgentSession& y) {
        return x.id == y.id && x.agent_type == y.agent_type && x.thread_name == y.thread_name && x.cwd == y.cwd &&
               x.updated_at == y.updated_at && x.is_active == y.is_active &&
               x.recent_messages.same_as(y.recent_messages);
    });
}

// The pointer leads into the caller's vector and is good only while that vector lives unchanged.
const AgentSession* find_session(const std::vector<AgentSession>& sessions, std::string_view id) {
    for (const auto& s : sessions)
        if (s.id == id) return &s;
    return nullptr;
}

void journal_changes(events::Journal& journal, const std::vector<AgentSession>& before,
                     const std::vector<AgentSession>& now) {
    auto key = [](const AgentSession& s) {
        std::string k(models::to_string(s.agent_type));
        k += '\0';
        k += s.id;
        return k;
    };
    // Sessions found only in the older list give no event, as the loop below goes through the new
    // one.
    std::unordered_map<std::string, bool> was_active;
    for (const auto& s : before) was_active.emplace(key(s), s.is_active);
    for (const auto& s : now) {
        auto it = was_active.find(key(s));
        if (it == was_active.end()) {
            journal.publish("session.new",
                            {{"sessionId", s.id},
                             {"agentType", models::to_string(s.agent_type)},
                             {"cwd", s.cwd ? nlohmann::json(*s.cwd) : nlohmann::json(nullptr)},
                             {"threadName", s.thread_name ? nlohmann::json(*s.thread_name) : nlohmann::json(nullptr)},
                             {"isActive", s.is_active},
                             {"updatedAt", util::format_rfc3339_z(s.updated_at)}});
        } else if (it->second != s.is_active) {
            journal.publish("session.state", {{"sessionId", s.id},
                                              {"agentType", models::to_string(s.agent_type)},
                                              {"isActive", s.is_active}});
        }
    }
}

void watch(std::shared_ptr<SharedList<AgentSession>> sessions,
           std::shared_ptr<SharedList<models::ProcessSnapshot>> processes, std::shared_ptr<events::Journal> journal,
           std::shared_ptr<models::LiveMessages> live, std::function<void()> logs_changed) {
    Caches caches;
    std::shared_ptr<LiveTail> tail;
    if (journal) {
        tail = std::make_shared<LiveTail>(journal, std::move(live), std::move(logs_changed));
        std::thread([tail] { platform::name_this_thread("log-tail"); tail->run(); }).detach();
    }
    bool first = true;
    for (;;) {
        auto list = read_all(&caches);
        auto snapshot = processes->load();
        mark_active(list, *snapshot);
        snapshot.reset();
        logging::debug(kTarget, "Found " + std::to_string(list.size()) + " agent sessions");
        auto published = sessions->load();
        // The first round has no earlier one to compare with, so sessions already there are not
        // announced as new. This has to come before the store below, which moves the list away.
        if (journal && !first) journal_changes(*journal, *published, list);
        first = false;
        if (!same_sessions(list, *published)) sessions->store(std::move(list));
        // Lets go of the older list before the sleep instead of keeping it alive for five more
        // seconds.
        published.reset();
        // After the list is out: the tail lets go of the messages the list now holds.
        if (tail) {
            std::vector<WatchedLog> logs;
            logs.reserve(caches.listed_logs.size());
            for (const auto& l : caches.listed_logs)
                logs.push_back(WatchedLog{l.agent, l.session_id, l.path, l.read_through});
            tail->set_logs(logs);
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }
}

}  // namespace session_reader
