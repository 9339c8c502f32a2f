#pragma once
// What the agents' session readers share: the recent-message extraction of the JSON Lines logs,
// and the per-file caches that keep an idle cycle from re-reading logs that did not change.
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

#include "models.hpp"
#include "util/time.hpp"
#include "util/unique_fd.hpp"

namespace agents {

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

// The session a log's head names: its identifier and working directory.
struct LogHead {
    std::string id;
    std::optional<std::string> cwd;
};

// A log the watcher listed, for following what is appended to it.
struct ListedLog {
    models::AgentType agent = models::AgentType::Claude;
    std::string session_id;
    std::string path;
    std::int64_t read_through = -1;  // the bytes its listed messages were read from
};

// The working directory a log names, or none when it names none yet.
using LogCwd = std::optional<std::string>;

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
    FileCache<std::optional<LogHead>> log_heads;
    FileCache<LogCwd> log_cwds;
    // Per session of an agent with a database, valid while the database and its write-ahead log
    // are unchanged.
    std::unordered_map<std::string, models::MessageList> database_messages;
    std::optional<std::pair<FileStamp, FileStamp>> database_stamp;
    // The logs of the sessions the last cycle listed.
    std::vector<ListedLog> listed_logs;
    void sweep() {
        messages.sweep();
        log_heads.sweep();
        log_cwds.sweep();
    }
};

// The text of a message's content value: a string as is, or the string "text" members of an
// array's elements joined by line breaks (nothing when that join is empty).
std::optional<std::string> content_text(simdjson::dom::element value);

// The member of an object (the last one when a name repeats), or nothing.
std::optional<simdjson::dom::element> member(simdjson::dom::element value, std::string_view name);
// The same when it is a string.
std::optional<std::string_view> string_member(simdjson::dom::element value, std::string_view name);

// The message one line of an agent's JSON Lines log gives, before trimming; none for an agent
// without such logs. `event` (when given) tells whether it repeats a conversation item.
std::optional<models::SessionMessage> line_message(simdjson::dom::element line, models::AgentType agent,
                                                   bool* event = nullptr);

// The message of one line as it is kept (trimmed, cut to kMaxMessageChars), or none.
std::optional<models::SessionMessage> kept_message(simdjson::dom::element line, models::AgentType agent,
                                                   bool* event = nullptr);

// The last user and assistant messages of an agent's JSON Lines log, oldest first.
std::vector<models::SessionMessage> read_recent_messages(const std::string& path, models::AgentType agent);
// The same, answered from the cache while the file is unchanged (the very list read last time).
models::MessageList read_recent_messages(const std::string& path, models::AgentType agent, Caches* caches);

using util::UniqueFd;

// A session found in a JSON Lines log, with the log's modification time for ordering.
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
// `log_cwd` reads the directory a log names, for the candidates that take it from their log.
std::vector<models::AgentSession> newest_with_messages(
    std::vector<LogCandidate> candidates, models::AgentType agent, Caches* caches,
    std::optional<std::string> (*log_cwd)(const std::string& path, Caches* caches) = nullptr);

// The text as it is kept: trimmed, at most kMaxMessageChars characters.
std::string kept_text(std::string_view text);

// Opens a file for reading without ever blocking (a FIFO would) and only when, once opened, it is
// a regular file: a log that is a FIFO, a device or a directory gives nothing. Fills st.
UniqueFd open_regular(const std::string& path, struct ::stat& st);

// The stamp of a regular file (through links), without opening it: enough to find a cached
// result, which an idle cycle does for every log.
std::optional<FileStamp> regular_stamp(const std::string& path);

// Whole seconds of a modification time (before 1970 counts as 0) as a timestamp.
util::Timestamp whole_second_time(std::int64_t mtime_sec);

}  // namespace agents
