// OpenCode's usage: it keeps no log but a database, where every assistant message states its
// tokens (its step parts repeat them, and are not counted). Counted per session, incrementally: a
// session whose last change is the one stored is not read again; one that changed is counted
// afresh and its rows replaced, under the key "<database>#<session id>".
#include <simdjson.h>
#include <sqlite3.h>

#include "project_activity/index_store.hpp"
#include "project_activity/line_rules.hpp"
#include "project_activity/project_activity.hpp"
#include "project_activity/report.hpp"
#include "session_reader/sqlite_rows.hpp"
#include "util/text.hpp"

namespace project_activity {

namespace rows = session_reader::sqlite_rows;
using std::chrono::sys_days;

namespace {

// A session's last change: its own, or a later one of its messages (whose tokens arrive when the
// answer completes).
constexpr std::string_view kSessions =
    "SELECT s.id, s.directory, max(s.time_updated, "
    "coalesce((SELECT max(m.time_updated) FROM message m WHERE m.session_id = s.id), 0)) FROM session s";
// Databases written before messages had their own time.
constexpr std::string_view kSessionsOnly = "SELECT id, directory, time_updated FROM session";
constexpr std::string_view kMessages = "SELECT data FROM message WHERE session_id = ?1";

std::uint64_t count_of(simdjson::dom::element obj, std::string_view key) {
    simdjson::dom::element v;
    if (obj.type() != simdjson::dom::element_type::OBJECT || obj[key].get(v) != simdjson::SUCCESS) return 0;
    std::uint64_t u;
    if (v.get_uint64().get(u) == simdjson::SUCCESS) return u;
    std::int64_t i;
    if (v.get_int64().get(i) == simdjson::SUCCESS) return i < 0 ? 0 : static_cast<std::uint64_t>(i);
    return 0;
}

// One session's counters per day, from all its messages.
std::map<DayKey, FileDay> count_session(store::Connection& db, const std::string& id, const std::string& project,
                                        sys_days window_start, simdjson::dom::parser& parser) {
    std::map<DayKey, FileDay> days;
    auto stmt = rows::prepare(db, kMessages);
    if (!stmt) return days;
    if (sqlite3_bind_text64(stmt->raw(), 1, id.data(), id.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        return days;
    while (sqlite3_step(stmt->raw()) == SQLITE_ROW) {
        auto data = rows::text(stmt->raw(), 0);
        if (!data) continue;
        simdjson::dom::element msg;
        if (parser.parse(*data).get(msg) != simdjson::SUCCESS) continue;
        std::string_view role;
        if (msg["role"].get(role) != simdjson::SUCCESS || (role != "user" && role != "assistant")) continue;
        simdjson::dom::element time;
        if (msg["time"].get(time) != simdjson::SUCCESS) continue;
        const std::uint64_t created = count_of(time, "created");
        if (created == 0 || created > std::uint64_t(INT64_MAX) / 1000000) continue;
        const util::Timestamp ts{std::chrono::milliseconds(created)};
        const auto day = std::chrono::floor<std::chrono::days>(ts);
        if (day < window_start) continue;
        FileDay& entry = days[DayKey{project, util::format_date(sys_days(day))}];
        entry.messages += 1;
        simdjson::dom::element tokens;
        if (role == "assistant" && msg["tokens"].get(tokens) == simdjson::SUCCESS) {
            entry.input_tokens += count_of(tokens, "input");
            entry.output_tokens += count_of(tokens, "output") + count_of(tokens, "reasoning");
            simdjson::dom::element cache;
            if (tokens.type() == simdjson::dom::element_type::OBJECT && tokens["cache"].get(cache) == simdjson::SUCCESS)
                entry.cache_tokens += count_of(cache, "read") + count_of(cache, "write");
        }
        if (!entry.last_activity || ts > *entry.last_activity) entry.last_activity = ts;
    }
    return days;
}

}  // namespace

void index_opencode(store::Pool& db, const std::string& db_path, sys_days window_start, ProjectPaths& paths) {
    auto source = rows::open(db_path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!source) return;
    auto with_messages = rows::prepare(*source, kSessions);
    auto stmt = with_messages ? std::move(with_messages) : rows::prepare(*source, kSessionsOnly);
    if (!stmt) return;
    const auto stored = read_all_offsets(db);
    if (!stored) return;  // counting afresh on top of rows not known would count them twice
    const std::string prefix = util::to_utf8_lossy(db_path) + "#";
    simdjson::dom::parser parser;
    std::vector<FileWrite> writes;
    while (sqlite3_step(stmt->raw()) == SQLITE_ROW) {
        auto id = rows::text(stmt->raw(), 0);
        std::optional<std::string> directory;
        if (!id || rows::text_or_null(stmt->raw(), 1, directory) != rows::Kind::Text || directory->empty()) continue;
        auto changed = rows::integer(stmt->raw(), 2);
        if (!changed || *changed < 0) continue;
        FileWrite w;
        w.key = prefix + *id;
        if (auto it = stored->find(w.key); it != stored->end() && it->second.offset == *changed) continue;
        w.size = static_cast<std::uint64_t>(*changed);
        w.scan.offset = w.size;
        w.scan.days = count_session(*source, *id, paths.get(*directory), window_start, parser);
        w.replace = true;
        writes.push_back(std::move(w));
        if (writes.size() >= kFilesPerCommit) {
            write_batch(db, writes);
            writes.clear();
        }
    }
    write_batch(db, writes);
}

}  // namespace project_activity
