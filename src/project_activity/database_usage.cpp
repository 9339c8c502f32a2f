// The usage of an agent that keeps a database rather than logs (agents/usage.hpp says which rows
// and what they count). Counted per session, incrementally: a session whose last change is the
// one stored is not read again; one that changed is counted afresh and its rows replaced, under
// the key "<database>#<session id>".
#include <simdjson.h>
#include <sqlite3.h>

#include "agents/sqlite_rows.hpp"
#include "project_activity/index_store.hpp"
#include "project_activity/project_activity.hpp"
#include "project_activity/report.hpp"
#include "util/text.hpp"

namespace project_activity {

namespace rows = agents::sqlite_rows;
using std::chrono::sys_days;

namespace {

// One session's counters per day, from all its messages.
std::map<DayKey, FileDay> count_session(store::Connection& db, const agents::usage::DatabaseUsage& usage,
                                        const std::string& id, const std::string& project, sys_days window_start,
                                        simdjson::dom::parser& parser) {
    std::map<DayKey, FileDay> days;
    auto stmt = rows::prepare(db, usage.message_query);
    if (!stmt) return days;
    if (sqlite3_bind_text64(stmt->raw(), 1, id.data(), id.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        return days;
    while (sqlite3_step(stmt->raw()) == SQLITE_ROW) {
        auto data = rows::text(stmt->raw(), 0);
        if (!data) continue;
        auto message = usage.message(*data, parser);
        if (!message) continue;
        const auto day = std::chrono::floor<std::chrono::days>(message->ts);
        if (day < window_start) continue;
        FileDay& entry = days[DayKey{project, util::format_date(sys_days(day))}];
        entry.messages += 1;
        entry.input_tokens += message->input;
        entry.output_tokens += message->output;
        entry.cache_tokens += message->cache;
        if (!entry.last_activity || message->ts > *entry.last_activity) entry.last_activity = message->ts;
    }
    return days;
}

}  // namespace

void index_database(store::Pool& db, const agents::usage::DatabaseUsage& usage, const std::string& db_path,
                    sys_days window_start, ProjectPaths& paths) {
    auto source = rows::open(db_path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!source) return;
    auto prepare_sessions = [&]() -> std::optional<store::Statement> {
        for (auto query : usage.session_queries)
            if (auto prepared = rows::prepare(*source, query)) return prepared;
        return std::nullopt;
    };
    auto stmt = prepare_sessions();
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
        w.scan.days = count_session(*source, usage, *id, paths.get(*directory), window_start, parser);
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
