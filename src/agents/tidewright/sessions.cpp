#include "agents/tidewright/tidewright.hpp"

#include <sys/stat.h>

#include "agents/sqlite_rows.hpp"
#include "util/home.hpp"

namespace agents::tidewright {

namespace rows = sqlite_rows;

namespace {

constexpr std::string_view kQuery =
    "SELECT session_id, workspace, title, model, agent, n_msgs, updated_at\n"
    "         FROM sessions\n"
    "         WHERE archived = 0\n"
    "         ORDER BY pinned DESC, updated_at DESC\n"
    "         LIMIT 30";

}  // namespace

std::vector<models::AgentSession> read_sessions(Caches*) {
    auto home = util::home_dir();
    if (!home) return {};
    std::string path = (*home / ".config/mantlet" / "mantlet.db").native();
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    // Read-only: this is another program's database, and a file removed since the check above
    // must not be created empty.
    auto db = rows::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI);
    if (!db) return {};
    auto stmt = rows::prepare(*db, kQuery);
    if (!stmt || sqlite3_bind_parameter_count(stmt->raw()) != 0) return {};

    std::vector<models::AgentSession> out;
    while (sqlite3_step(stmt->raw()) == SQLITE_ROW) {
        auto id = rows::text(stmt->raw(), 0);
        auto workspace = rows::text(stmt->raw(), 1);
        auto title = rows::text(stmt->raw(), 2);
        auto model = rows::text(stmt->raw(), 3);
        auto agent = rows::text(stmt->raw(), 4);
        auto n_msgs = rows::integer(stmt->raw(), 5);
        auto updated = rows::text(stmt->raw(), 6);
        if (!id || !workspace || !title || !model || !agent || !n_msgs || !updated) continue;
        models::AgentSession s;
        s.id = std::move(*id);
        s.agent_type = models::AgentType::Tidewright;
        s.cwd = std::move(*workspace);
        s.thread_name = std::move(*title);
        s.updated_at = util::parse_rfc3339(*updated).value_or(util::now());
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace agents::tidewright

namespace agents::tidewright {

namespace {

// Its sessions are listed; it takes no follow-up and keeps no usage the daemon reads.
const Agent kAgent{
    .type = models::AgentType::Tidewright,
    .display_name = "tidewright",
    .read_sessions = [](Caches* caches) { return read_sessions(caches); },
};

}  // namespace

const Agent& agent() { return kAgent; }

}  // namespace agents::tidewright
