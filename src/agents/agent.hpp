#pragma once
// What the daemon knows of one agent, in one place: where its data lives, how a line of its log
// (or a row of its database) becomes messages, a working directory, usage figures and search text,
// and how a follow-up message is handed to its program. The session watcher, the live tail, the
// search, the usage index and the runs go through this table and know no agent's format: a new
// agent is a folder of its own beside these and one line in the table (agents.cpp).
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "agents/session_files.hpp"
#include "agents/usage.hpp"
#include "models.hpp"
#include "util/result.hpp"

namespace agents {

// What one line of a JSON Lines log says as a conversation message.
struct LineMessage {
    std::optional<models::SessionMessage> message;  // as written, before trimming
    // The message repeats one that a conversation item states too (Codex writes each message as
    // an item and again as an event): shown only from a log (or a window of one) without items.
    bool repeat = false;
    // The line is a conversation item, whether or not it gave a message: from such a line on, the
    // repeats are not news.
    bool item = false;
};

// What one line of a log gives a search for text.
struct SearchLine {
    bool names_cwd = false;  // the line names the session's directory (cwd, none when not a string)
    std::optional<std::string> cwd;
    std::optional<std::string> id;  // the session's identifier, where the line names it
    bool names_title = false;       // the line names the session's title (title, none when not a string)
    std::optional<std::string> title;
    std::optional<std::string_view> text;  // the message text the search looks in
    bool bad = false;  // the line is shaped so that the log is not used at all
};

// A JSON Lines log format.
struct LogFormat {
    // Where the logs lie, below the home folder, and how deep: the session watcher and the usage
    // index list them there; the search gives the folder to its search program.
    std::string_view folder{};
    bool nested = false;  // logs at any depth below the folder (else one folder per project)
    // The message of one line, or none.
    LineMessage (*message)(simdjson::dom::element line) = nullptr;
    // Search: what a line that holds the searched text gives.
    void (*search)(simdjson::dom::element line, SearchLine& out) = nullptr;
    // Usage: the members the usage index reads and what they count (usage.hpp).
    const usage::Rules* usage = nullptr;
};

// How a follow-up message is handed to the agent's program.
struct FollowUp {
    std::string_view program;        // looked for by name in the agents' usual folders
    std::vector<std::string> args;   // without the program itself
    std::string input;               // its standard input, exactly this text then its end
    std::vector<std::pair<std::string, std::string>> env;  // set in its environment besides the daemon's
};

// A follow-up's particulars beside the session and the message.
struct FollowUpOptions {
    // Where the agent asks the daemon for its tools' permissions (remote approvals), or none.
    std::optional<std::string> approval_url;
    int approval_timeout_secs = 0;
};

struct Agent {
    models::AgentType type = models::AgentType::Claude;
    std::string_view display_name{};  // as a person names it: "Claude Code"
    std::string_view program{};       // its program's name, as a person runs it; empty for none

    // The watcher's cycle: its sessions, newest first (at most 30), with their recent messages.
    // Caches, when given, spare what did not change. Never fails.
    std::vector<models::AgentSession> (*read_sessions)(Caches* caches) = nullptr;

    // Its JSON Lines logs, for an agent that writes them.
    const LogFormat* log = nullptr;

    // Its usage, for an agent that keeps it in a database rather than in logs.
    const usage::DatabaseUsage* database_usage = nullptr;

    // The program, arguments and standard input that carry `message` into session `id`; null when
    // the agent takes no follow-up. The program is also what a new conversation starts.
    std::optional<FollowUp> (*follow_up)(const std::string& id, const std::string& message,
                                         const FollowUpOptions& options) = nullptr;
    // Whether its follow-up can send its permission requests to the daemon.
    bool remote_approvals = false;

    // What an agent may add later, each left null where it has none (every agent, today).
    // Installs the daemon's hooks into the agent's own configuration below `home`.
    util::Status (*install_hooks)(const std::filesystem::path& home, const std::string& hook_url) = nullptr;
    // The agent's answer to one of its permission requests, from the daemon's decision.
    std::optional<std::string> (*approval_answer)(std::string_view decision) = nullptr;
    // The names of the events the agent sends the daemon through its hooks.
    std::span<const std::string_view> hook_events{};
};

// Every agent, in the order the session list takes them.
std::span<const Agent> all();

// The agent of this type; every type has one.
const Agent& of(models::AgentType type);

}  // namespace agents
