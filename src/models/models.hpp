#pragma once
// The records the shared state holds and the API returns, with their JSON forms.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/time.hpp"

namespace models {

enum class AgentType { Claude, Codex, Opencode, Tidewright, Sun, Node, Python, Cargo, Other };

std::string_view to_string(AgentType t);

struct SessionMessage {
    std::string role;
    std::string text;
};

// A session's recent messages, shared by every snapshot that holds them: a cycle that finds a log
// unchanged hands on the same list instead of copying it.
class MessageList {
public:
    MessageList() = default;
    MessageList(std::vector<SessionMessage> messages)
        : list_(messages.empty() ? nullptr
                                 : std::make_shared<const std::vector<SessionMessage>>(std::move(messages))) {}
    std::size_t size() const { return list_ ? list_->size() : 0; }
    bool empty() const { return size() == 0; }
    const SessionMessage* begin() const { return list_ ? list_->data() : nullptr; }
    const SessionMessage* end() const { return list_ ? list_->data() + list_->size() : nullptr; }
    // The very same list, not merely equal messages, read through the same byte.
    bool same_as(const MessageList& other) const {
        return list_ == other.list_ && read_through_ == other.read_through_;
    }
    // For a JSON-lines log, how many of its bytes the list was read from: what is appended after
    // that is the live tail's (-1 for the other sources).
    std::int64_t read_through() const { return read_through_; }
    void set_read_through(std::int64_t bytes) { read_through_ = bytes; }

private:
    std::shared_ptr<const std::vector<SessionMessage>> list_;
    std::int64_t read_through_ = -1;
};

struct AgentSession {
    std::string id;
    AgentType agent_type = AgentType::Claude;
    std::optional<std::string> thread_name;
    std::optional<std::string> cwd;
    util::Timestamp updated_at{};
    bool is_active = false;
    MessageList recent_messages;
};

struct ProcessSnapshot {
    std::uint32_t pid = 0;
    std::string name;
    std::vector<std::string> cmd;
    std::optional<std::string> cwd;
    std::vector<std::uint16_t> ports;
    std::optional<AgentType> agent_type;
    bool operator==(const ProcessSnapshot&) const = default;
};

struct RepoState {
    std::string path;
    std::string branch;
    bool dirty = false;
    std::uint64_t ahead = 0;
    std::uint64_t behind = 0;
    std::optional<std::string> last_commit_msg;
    std::optional<util::Timestamp> last_commit_time;
    bool operator==(const RepoState&) const = default;
};

struct Task {
    std::string id;
    std::string title;
    std::optional<std::string> description;
    std::string status;
    std::optional<std::string> assigned_session_id;
    std::optional<std::string> repo_path;
    std::optional<std::string> image_data;
    std::string created_at;
    std::string updated_at;
};

struct CreateTask {
    std::string title;
    std::optional<std::string> description;
    std::optional<std::string> repo_path;
    std::optional<std::string> image_data;
};

struct UpdateTask {
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> status;
    std::optional<std::string> assigned_session_id;
    std::optional<std::string> repo_path;
    std::optional<std::string> image_data;
};

nlohmann::json to_json(const SessionMessage& m);
nlohmann::json to_json(const AgentSession& s);
nlohmann::json to_json(const ProcessSnapshot& p);
nlohmann::json to_json(const RepoState& r);
nlohmann::json to_json(const Task& t);

// Compact JSON; invalid UTF-8 in texts is replaced rather than failing the answer.
std::string dump_json(const nlohmann::json& value);

}  // namespace models
