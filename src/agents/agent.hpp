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

#include <nlohmann/json.hpp>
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

// Where the daemon's pieces go: the user's home, the daemon's data folder (where the installed
// pieces find the running daemon and its channel secret) and the daemon's own program.
struct InstallPlace {
    std::filesystem::path home;
    std::filesystem::path data_dir;
    std::filesystem::path program;
};

// What an agent's hook, plugin or server tells the daemon about a session it did not start.
struct ChannelEvent {
    enum class Kind {
        Permission,  // it asks to use a tool: held until decided, answered, or the asker hangs up
        Attention,   // it waits for a person (`reason`: "permission", "question" or "idle")
        Turn,        // a turn ended (`message`: its last assistant message)
        Resolved,    // a permission request was answered elsewhere (at the keyboard)
        SessionEnd,
        Other,       // it only says the agent's pieces are alive
    };
    Kind kind = Kind::Other;
    std::string session_id;
    std::optional<std::string> cwd;
    std::string tool_name;
    nlohmann::json tool_input;
    std::string tool_use_id;  // ties a request to its resolution, where the agent names one
    std::string reason;
    std::string message;
};

// The daemon's decision on a permission request, for the agent's answer.
struct ChannelDecision {
    bool allow = false;
    std::string message;  // for a denial
};

// A follow-up's particulars beside the session and the message.
struct FollowUpOptions {
    // Where the agent asks the daemon for its tools' permissions (remote approvals), or none.
    std::optional<std::string> approval_url;
    int approval_timeout_secs = 0;
};

// How a new session of the agent starts with its first message.
struct NewSession {
    FollowUp command;
    // The session's identifier where the agent takes one from its caller; else the run learns it
    // once the agent's log appears.
    std::optional<std::string> session_id;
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
    // The program, arguments and standard input that open a new session with `message` as its
    // first message, in the folder the program is started in; null when the agent cannot.
    std::optional<NewSession> (*start_session)(const std::string& message, const FollowUpOptions& options) = nullptr;
    // Whether its follow-up can send its permission requests to the daemon.
    bool remote_approvals = false;

    // The daemon's pieces in the agent's own extension points (hooks, plugins, settings), for
    // sessions the daemon did not start; each null where the agent has none. Install is idempotent
    // and keeps every byte of the user's own configuration; a file of the agent's that cannot be
    // read as its format is left as it is and named in the error. Uninstall removes exactly what
    // install added.
    util::Status (*install)(const InstallPlace& where) = nullptr;
    util::Status (*uninstall)(const InstallPlace& where) = nullptr;
    bool (*installed)(const InstallPlace& where) = nullptr;
    // What one call of its installed pieces says (`name`: the event its hook or plugin names),
    // in the daemon's terms; none for a call the daemon has no use for.
    std::optional<ChannelEvent> (*channel_event)(std::string_view name, const nlohmann::json& body) = nullptr;
    // The agent's answer to one of its permission requests, as the body its hook returns.
    std::string (*approval_answer)(const ChannelDecision& decision) = nullptr;
};

// Every agent, in the order the session list takes them.
std::span<const Agent> all();

// The agent of this type; every type has one.
const Agent& of(models::AgentType type);

}  // namespace agents
