/*
 * Lists recent OpenCode sessions with their messages by reading its SQLite database. read_sessions
 * locates the file through database_path, stamps it and its write-ahead log, queries at most 30
 * unarchived sessions changed in the last seven days, and fills each one's messages from the cache
 * or through read_messages. A row that cannot be decoded is skipped, while a database that cannot
 * be opened or queried gives an empty list. The caches, when given, carry the message lists from
 * one call to the next.
 */
#include "agents/opencode/opencode.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "agents/sqlite_rows.hpp"
#include "util/text.hpp"

namespace agents::opencode {

namespace dom = simdjson::dom;
namespace rows = sqlite_rows;

namespace {

// Used when the session table has no parent_id column, where the query below would fail to
// prepare.
constexpr std::string_view kSessionQuery =
    "SELECT id, title, directory, time_updated\n"
    "         FROM session\n"
    "         WHERE time_archived IS NULL AND time_updated > ?1\n"
    "         ORDER BY time_updated DESC\n"
    "         LIMIT 30";
// Subagent runs are sessions with a parent; their "user" text is what the parent agent wrote,
// and OpenCode's own list leaves them out.
constexpr std::string_view kTopSessionQuery =
    "SELECT id, title, directory, time_updated\n"
    "         FROM session\n"
    "         WHERE time_archived IS NULL AND time_updated > ?1 AND parent_id IS NULL\n"
    "         ORDER BY time_updated DESC\n"
    "         LIMIT 30";
constexpr std::string_view kHasParentColumn = "SELECT 1 FROM pragma_table_info('session') WHERE name = 'parent_id'";

// Newest first, so that the limit keeps the latest parts. It counts parts of every type, before
// read_messages filters them, so 500 rows can give far fewer messages.
constexpr std::string_view kMessageQuery =
    "SELECT m.data, p.data\n"
    "         FROM part p\n"
    "         JOIN message m ON m.id = p.message_id\n"
    "         WHERE p.session_id = ?1\n"
    "         ORDER BY p.time_created DESC\n"
    "         LIMIT 500";

// Without SQLite's own mutex a connection must stay with one thread at a time; read_sessions and
// read_messages each open their own.
constexpr int kOpenFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;

// A missing member or one that is not a boolean counts as false, so the string "true" does not set
// a flag.
bool is_true(dom::element value, std::string_view name) {
    auto m = member(value, name);
    bool b = false;
    return m && m->get_bool().get(b) == simdjson::SUCCESS && b;
}

// Each text part becomes an entry of its own: a message with two text parts gives two entries with
// the same role.
std::vector<models::SessionMessage> read_messages(const std::string& db_path, const std::string& session_id) {
    std::vector<models::SessionMessage> out;
    auto db = rows::open(db_path, kOpenFlags);
    if (!db) return out;
    auto stmt = rows::prepare(*db, kMessageQuery);
    if (!stmt) return out;
    if (sqlite3_bind_text64(stmt->raw(), 1, session_id.data(), session_id.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK)
        return out;
    dom::parser parser;
    while (sqlite3_step(stmt->raw()) == SQLITE_ROW) {
        auto message_data = rows::text(stmt->raw(), 0);
        auto part_data = rows::text(stmt->raw(), 1);
        if (!message_data || !part_data) continue;
        dom::element message;
        if (parser.parse(*message_data).get(message) != simdjson::SUCCESS) continue;
        auto role = string_member(message, "role");
        if (!role || (*role != "user" && *role != "assistant")) continue;
        // Copied because the view points into the parser's document, which parsing the part with
        // the same parser overwrites.
        std::string role_text(*role);
        dom::element part;
        if (parser.parse(*part_data).get(part) != simdjson::SUCCESS) continue;
        auto type = string_member(part, "type");
        auto text = string_member(part, "text");
        // Trimming only tests for blank text here; the text is stored with its surrounding white
        // space.
        if (type != "text" || !text || !util::is_valid_utf8(*text) || util::trim_unicode(*text).empty()) continue;
        // Parts OpenCode adds itself (an attached file's contents, the call that read it) or
        // leaves out of the conversation are marked so; its own views do not show them.
        if (is_true(part, "synthetic") || is_true(part, "ignored")) continue;
        // A text of at most 4000 bytes cannot exceed 4000 characters, so only longer ones need
        // their characters counted.
        out.push_back({std::move(role_text), std::string(text->size() <= kMaxMessageChars
                                                             ? *text
                                                             : util::truncate_chars(*text, kMaxMessageChars))});
    }
    // The rows came newest first; callers get the oldest first.
    std::reverse(out.begin(), out.end());
    return out;
}

// Milliseconds since the epoch as a timestamp, floor-divided; nothing when out of range.
std::optional<util::Timestamp> from_millis(std::int64_t ms) {
    using namespace std::chrono;
    // The largest count whose nanoseconds still fit 64 bits: 9223372036854 ms passes, one more
    // would overflow the multiplication below.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000000;
    if (ms > kLimit || ms < -kLimit) return std::nullopt;
    return util::Timestamp(nanoseconds(ms * 1000000));
}

// A file that cannot be examined gives the default stamp, so a write-ahead log that stays absent
// compares equal, and one that appears changes the pair.
FileStamp stamp_at(const std::string& path) {
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return stamp_of(st);
}

}  // namespace

// The first candidate that exists wins, so OPENCODE_DB goes before the XDG directory, and that
// before the home directory.
std::optional<std::string> database_path() {
    auto env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        // An empty variable counts as unset.
        if (!v || !*v || !util::is_valid_utf8(v)) return std::nullopt;
        return std::string(v);
    };
    std::vector<std::string> candidates;
    if (auto db = env("OPENCODE_DB")) candidates.push_back(*db);
    // XDG paths are absolute by definition; a relative one is to be ignored.
    if (auto data = env("XDG_DATA_HOME"); data && data->front() == '/') candidates.push_back(*data + "/opencode/opencode.db");
    if (auto home = env("HOME")) {
        candidates.push_back(*home + "/.local/share/opencode/opencode.db");
        candidates.push_back(*home + "/Library/Application Support/opencode/opencode.db");
    }
    for (auto& candidate : candidates) {
        struct ::stat st {};
        if (::stat(candidate.c_str(), &st) == 0) return std::move(candidate);
    }
    return std::nullopt;
}

std::vector<models::AgentSession> read_sessions(Caches* caches) {
    auto found = database_path();
    if (!found) return {};
    const std::string db_path = std::move(*found);

    // Messages change only by writes, which touch the database file or its write-ahead log, so
    // while both are unchanged a session's messages are those read last time.
    std::pair<FileStamp, FileStamp> stamp{stamp_at(db_path), stamp_at(db_path + "-wal")};
    std::unordered_map<std::string, models::MessageList> previous;
    if (caches) {
        // With any other stamp `previous` stays empty, and every listed session is read again.
        if (caches->database_stamp == stamp) previous = std::move(caches->database_messages);
        caches->database_messages.clear();
        // The stamp was taken before the queries: a write that lands while they run makes the next
        // call's stamp differ, so lists read too early are not kept.
        caches->database_stamp = stamp;
    }

    using namespace std::chrono;
    // In milliseconds, like time_updated: at 1700000000000 the bound is 1699395200000.
    const std::int64_t since = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() - 604800000;

    std::vector<models::AgentSession> out;
    auto db = rows::open(db_path, kOpenFlags);
    if (!db) return out;
    bool has_parent = false;
    // If the probe cannot be prepared, the query without the parent filter is used.
    if (auto probe = rows::prepare(*db, kHasParentColumn)) has_parent = sqlite3_step(probe->raw()) == SQLITE_ROW;
    auto stmt = rows::prepare(*db, has_parent ? kTopSessionQuery : kSessionQuery);
    if (!stmt || sqlite3_bind_int64(stmt->raw(), 1, since) != SQLITE_OK) return out;
    while (sqlite3_step(stmt->raw()) == SQLITE_ROW) {
        auto id = rows::text(stmt->raw(), 0);
        std::optional<std::string> title, directory;
        if (!id || rows::text_or_null(stmt->raw(), 1, title) == rows::Kind::Bad ||
            rows::text_or_null(stmt->raw(), 2, directory) == rows::Kind::Bad)
            continue;
        auto ms = rows::integer(stmt->raw(), 3);
        if (!ms) continue;
        auto updated = from_millis(*ms);
        if (!updated) continue;
        models::AgentSession s;
        s.id = std::move(*id);
        s.agent_type = models::AgentType::Opencode;
        if (title && !title->empty()) s.thread_name = std::move(title);
        if (directory && !directory->empty()) s.cwd = std::move(directory);
        s.updated_at = *updated;
        auto hit = previous.find(s.id);
        s.recent_messages = hit != previous.end() ? std::move(hit->second) : models::MessageList(read_messages(db_path, s.id));
        // Stored after a hit too, because the map was emptied above; otherwise an unchanged
        // session would be read again on every second call.
        if (caches) caches->database_messages[s.id] = s.recent_messages;
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace agents::opencode
