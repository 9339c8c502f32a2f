#pragma once
// Agent sessions: the watcher that rebuilds the shared session list, the recent-message
// extraction shared by the JSON Lines readers, and the per-file cache that keeps an idle cycle
// from re-reading logs that did not change.
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "app_state.hpp"
#include "events.hpp"
#include "models.hpp"
#include "session_reader/codex_context.hpp"
#include "util/unique_fd.hpp"

namespace session_reader {

inline constexpr std::string_view kTarget = "mosswell_daemon::session_reader";
inline constexpr std::size_t kTailBytes = 524288;
inline constexpr std::size_t kMaxMessages = 100;
inline constexpr std::size_t kMaxMessageChars = 4000;
inline constexpr std::size_t kMaxSessions = 30;

// What identifies one version of a file's content: any write changes size, mtime or ctime, and a
// replaced file changes the inode.
struct FileStamp {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const struct ::stat& st);

// Results computed from files, keyed by path and valid while the file's stamp is unchanged.
// Entries not looked up during a cycle are dropped at its end, so the cache never outgrows the
// files that still exist.
template <class T>
class FileCache {
public:
    const T* find(const std::string& path, const FileStamp& stamp) {
        auto it = entries_.find(path);
        if (it == entries_.end()) return nullptr;
        it->second.seen = true;
        if (!(it->second.stamp == stamp)) return nullptr;
        return &it->second.value;
    }
    // The entry whatever its stamp (marked as seen), for results that outlive some changes.
    const T* find_any(const std::string& path, FileStamp& stamp) {
        auto it = entries_.find(path);
        if (it == entries_.end()) return nullptr;
        it->second.seen = true;
        stamp = it->second.stamp;
        return &it->second.value;
    }
    const T& put(const std::string& path, const FileStamp& stamp, T value) {
        auto& e = entries_[path];
        e.stamp = stamp;
        e.value = std::move(value);
        e.seen = true;
        return e.value;
    }
    void sweep() {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (!it->second.seen) {
                it = entries_.erase(it);
            } else {
                it->second.seen = false;
                ++it;
            }
        }
    }
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        FileStamp stamp;
        T value;
        bool seen = false;
    };
    std::unordered_map<std::string, Entry> entries_;
};

struct CodexHeader {
    std::string id;
    std::optional<std::string> cwd;
};

// A log the watcher listed, for following what is appended to it.
struct ListedLog {
    models::AgentType agent = models::AgentType::Claude;
    std::string session_id;
    std::string path;
};

// The working directory a Claude Code log names, or none when it names none yet.
using LogCwd = std::optional<std::string>;

struct OpencodeMessages {
    std::string session_id;
    std::vector<models::SessionMessage> messages;
};

// Buffers reused from one log to the next, so that reading tails does not allocate (and fault in)
// fresh memory per file.
struct Scratch {
    std::unique_ptr<char[]> window;  // kTailBytes plus the parser's padding
    simdjson::dom::parser parser;
};

// Everything the watcher keeps between cycles; owned by the watcher's thread alone.
struct Caches {
    Scratch scratch;
    FileCache<models::MessageList> messages;
    FileCache<std::optional<CodexHeader>> codex_headers;
    FileCache<LogCwd> claude_cwds;
    // Per OpenCode session, valid while the database and its write-ahead log are unchanged.
    std::unordered_map<std::string, models::MessageList> opencode_messages;
    std::optional<std::pair<FileStamp, FileStamp>> opencode_stamp;
    // The logs of the sessions the last cycle listed.
    std::vector<ListedLog> listed_logs;
    void sweep() {
        messages.sweep();
        codex_headers.sweep();
        claude_cwds.sweep();
    }
};

// The text of a message's content value: a string as is, or the string "text" members of an
// array's elements joined by line breaks (nothing when that join is empty).
std::optional<std::string> content_text(simdjson::dom::element value);

// The member of an object (the last one when a name repeats), or nothing.
std::optional<simdjson::dom::element> member(simdjson::dom::element value, std::string_view name);

// The message one JSON Lines line of a Claude Code or Codex log gives, before trimming; none for
// the other agents. Codex writes each message twice, as a conversation item and as an event;
// `event` (when given) tells which one this is.
std::optional<models::SessionMessage> line_message(simdjson::dom::element line, models::AgentType agent,
                                                   bool* event = nullptr);

// The message of one line as it is kept (trimmed, cut to kMaxMessageChars), or none.
std::optional<models::SessionMessage> kept_message(simdjson::dom::element line, models::AgentType agent,
                                                   bool* event = nullptr);

// The last user and assistant messages of a Claude Code or Codex log, oldest first.
std::vector<models::SessionMessage> read_recent_messages(const std::string& path, models::AgentType agent);
// The same, answered from the cache while the file is unchanged (the very list read last time).
models::MessageList read_recent_messages(const std::string& path, models::AgentType agent, Caches* caches);

using util::UniqueFd;

// A session found in a Claude Code or Codex log, with the log's modification time for ordering.
struct LogCandidate {
    std::int64_t mtime_ns;
    std::string path;
    models::AgentSession session;
    // The working directory is the one the log names, where it names one (read only for the
    // sessions kept); session.cwd is the fallback.
    bool cwd_from_log = false;
};

// The newest sessions (at most kMaxSessions; equal times keep listing order), newest first, with
// their recent messages. Messages are read only for the sessions kept: the others never show.
std::vector<models::AgentSession> newest_with_messages(std::vector<LogCandidate> candidates, models::AgentType agent,
                                                       Caches* caches);

// Opens a file for reading without ever blocking (a FIFO would) and only when, once opened, it is
// a regular file: a log that is a FIFO, a device or a directory gives nothing. Fills st.
UniqueFd open_regular(const std::string& path, struct ::stat& st);

// The stamp of a regular file (through links), without opening it: enough to find a cached
// result, which an idle cycle does for every log.
std::optional<FileStamp> regular_stamp(const std::string& path);

// Whole seconds of a modification time (before 1970 counts as 0) as a timestamp.
util::Timestamp whole_second_time(std::int64_t mtime_sec);

// The four readers in order, with later duplicates of an (agent type, id) pair removed.
std::vector<models::AgentSession> read_all(Caches* caches);
// A session is active when a process of its agent type runs in exactly its directory (or, for a
// session without one, a process without one).
void mark_active(std::vector<models::AgentSession>& sessions, const std::vector<models::ProcessSnapshot>& processes);

// Whether a new cycle found exactly what the published list holds: then it is not published again,
// and the answers made from that list stay valid. Messages compare as the same shared list.
bool same_sessions(const std::vector<models::AgentSession>& a, const std::vector<models::AgentSession>& b);

// The first session with this identifier, whatever its agent; byte-for-byte match.
const models::AgentSession* find_session(const std::vector<models::AgentSession>& sessions, std::string_view id);

// Rebuilds the shared session list every 5 seconds; never returns.
// With a journal, journals sessions that appear after the first cycle (session.new), changes of
// activity (session.state) and, through file notifications, appended messages (session.message).
[[noreturn]] void watch(std::shared_ptr<SharedList<models::AgentSession>> sessions,
                        std::shared_ptr<SharedList<models::ProcessSnapshot>> processes,
                        std::shared_ptr<events::Journal> journal = nullptr);

// The events one cycle's list gives against the one before.
void journal_changes(events::Journal& journal, const std::vector<models::AgentSession>& before,
                     const std::vector<models::AgentSession>& now);

}  // namespace session_reader
