/*
 * Lists, creates, updates and deletes rows of the tasks table. The SQL runs on the blocking pool,
 * over a connection leased from the store for that one operation. Changes all pass through write,
 * which notifies the shared task_listing; list_tasks answers from the body kept there when it can
 * and otherwise reads the table and keeps the new one.
 */
#include "api/extract.hpp"
#include "api/handlers.hpp"
#include "util/blocking.hpp"
#include "util/uuid.hpp"

namespace api {
namespace {

// Rows are read by column name: a migrated table has its columns in another order.
struct TaskColumns {
    int id, title, description, status, assigned_session_id, repo_path, image_data, created_at, updated_at;
    // Looks the positions up once per statement so that rows need no search by name. They hold
    // only for the statement they were taken from.
    explicit TaskColumns(const store::Statement& s)
        : id(s.column_index("id")), title(s.column_index("title")), description(s.column_index("description")),
          status(s.column_index("status")), assigned_session_id(s.column_index("assigned_session_id")),
          repo_path(s.column_index("repo_path")), image_data(s.column_index("image_data")),
          created_at(s.column_index("created_at")), updated_at(s.column_index("updated_at")) {}
};

// A NULL in id, title, status or either timestamp becomes an empty string; in the other columns it
// stays an empty optional, so absence remains visible.
models::Task read_task(const store::Statement& row, const TaskColumns& c) {
    models::Task t;
    t.id = row.column_text(c.id).value_or("");
    t.title = row.column_text(c.title).value_or("");
    t.description = row.column_text(c.description);
    t.status = row.column_text(c.status).value_or("");
    t.assigned_session_id = row.column_text(c.assigned_session_id);
    t.repo_path = row.column_text(c.repo_path);
    t.image_data = row.column_text(c.image_data);
    t.created_at = row.column_text(c.created_at).value_or("");
    t.updated_at = row.column_text(c.updated_at).value_or("");
    return t;
}

// The listing as sent, or nullopt when the store failed.
std::optional<std::string> list_tasks_json(store::Pool& db) {
    auto lease = db.acquire();
    if (!lease) return std::nullopt;
    auto stmt = (*lease)->prepare("SELECT * FROM tasks ORDER BY created_at DESC");
    if (!stmt) return std::nullopt;
    TaskColumns columns(*stmt);
    auto tasks = nlohmann::json::array();
    // step has three outcomes: an error, false once the rows are used up, or true with a row to
    // read. An error midway discards the rows gathered so far, so a partial list is never returned
    // as complete.
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::nullopt;
        if (!*row) break;
        tasks.push_back(models::to_json(read_task(*stmt, columns)));
    }
    return dump_json({{"tasks", std::move(tasks)}});
}

// Runs one write statement; returns the changed row count or the store's error text.
template <class Bind>
util::Result<int> write(AppState& state, std::string_view sql, Bind bind) {
    auto lease = state.db->acquire();
    if (!lease) return lease.error();
    auto stmt = (*lease)->prepare(sql);
    if (!stmt) return stmt.error();
    // The caller fills the placeholders here, after prepare and before run.
    bind(*stmt);
    auto changed = stmt->run();
    // The listing is told whether or not the statement succeeded; the result is passed on
    // afterwards.
    state.task_listing->written();
    return changed;
}

}  // namespace

Awaitable list_tasks(State state, Request&) {
    Response r;
    r.content_type = "application/json";
    // The board is read far more often than written: reuse the last listing while nothing has been
    // committed to the store, by the daemon or by anyone else.
    r.shared_body = state->task_listing->find(*state->db);
    if (r.shared_body) co_return r;

    // Taken before the table is read. A stamp taken afterwards could cover a commit made during
    // the read, and a listing that lacks that commit would then be kept as current.
    auto stamp = state->task_listing->stamp(*state->db);
    auto work = [&] { return list_tasks_json(*state->db); };
    auto listing = co_await util::run_blocking(*state->blocking, work);
    // Returns before keep, so the empty answer to a failed read is not reused for later requests.
    if (!listing) {
        r.body = "{\"tasks\":[]}";  // a failed listing answers empty
        co_return r;
    }
    r.shared_body = std::make_shared<const std::string>(std::move(*listing));
    state->task_listing->keep(stamp, r.shared_body);
    co_return r;
}

// A new task starts in 'backlog' with no assigned session, whatever else the body holds.
Awaitable create_task(State state, Request& req) {
    BodyReader body(req.body, "CreateTask");
    models::CreateTask input;
    input.title = body.required_string("title");
    input.description = body.optional_string("description");
    input.repo_path = body.optional_string("repoPath");
    input.image_data = body.optional_string("imageData");
    if (body.rejection()) co_return *body.rejection();

    std::string id = util::uuid_v4();
    // One value serves both timestamps, so a task that was never updated has created_at equal to
    // updated_at.
    std::string now = util::format_rfc3339_offset(util::now());
    auto work = [&] {
        return write(*state,
                     "INSERT INTO tasks (id, title, description, status, repo_path, image_data, created_at, "
                     "updated_at) VALUES (?, ?, ?, 'backlog', ?, ?, ?, ?)",
                     [&](store::Statement& s) {
                         // The literal 'backlog' takes no placeholder, so the numbering goes
                         // straight from description at 3 to repo_path at 4.
                         s.bind(1, id).bind(2, input.title).bind(3, input.description).bind(4, input.repo_path);
                         s.bind(5, input.image_data).bind(6, now).bind(7, now);
                     });
    };
    auto result = co_await util::run_blocking(*state->blocking, work);
    if (!result) co_return error_response(500, result.error().message);
    co_return json_response(201, {{"id", id}});
}

// Members left out bind NULL, and COALESCE then keeps the stored value. A body with only a title
// changes title and updated_at and leaves the rest alone. It follows that this request cannot set
// a column back to NULL.
Awaitable update_task(State state, Request& req) {
    const std::string& id = req.params[0];
    BodyReader body(req.body, "UpdateTask");
    models::UpdateTask input;
    input.title = body.optional_string("title");
    input.description = body.optional_string("description");
    input.status = body.optional_string("status");
    input.assigned_session_id = body.optional_string("assignedSessionId");
    input.repo_path = body.optional_string("repoPath");
    input.image_data = body.optional_string("imageData");
    if (body.rejection()) co_return *body.rejection();

    std::string now = util::format_rfc3339_offset(util::now());
    auto work = [&] {
        return write(*state,
                     "UPDATE tasks SET title = COALESCE(?, title), description = COALESCE(?, description), "
                     "status = COALESCE(?, status), assigned_session_id = COALESCE(?, assigned_session_id), "
                     "repo_path = COALESCE(?, repo_path), image_data = COALESCE(?, image_data), updated_at = ? "
                     "WHERE id = ?",
                     [&](store::Statement& s) {
                         s.bind(1, input.title).bind(2, input.description).bind(3, input.status);
                         s.bind(4, input.assigned_session_id).bind(5, input.repo_path).bind(6, input.image_data);
                         s.bind(7, now).bind(8, id);
                     });
    };
    auto result = co_await util::run_blocking(*state->blocking, work);
    if (!result) co_return error_response(500, result.error().message);
    // A matching row is always written, since updated_at is set each time, so zero changed rows
    // means that no task has this id.
    if (*result == 0) co_return error_response(404, "task not found");
    co_return json_response(200, {{"id", id}});
}

// Deleting the same task twice answers 200 and then 404, as the second statement finds no row.
Awaitable delete_task(State state, Request& req) {
    const std::string& id = req.params[0];
    auto work = [&] {
        return write(*state, "DELETE FROM tasks WHERE id = ?", [&](store::Statement& s) { s.bind(1, id); });
    };
    auto result = co_await util::run_blocking(*state->blocking, work);
    if (!result) co_return error_response(500, result.error().message);
    if (*result == 0) co_return error_response(404, "task not found");
    co_return json_response(200, {{"deleted", id}});
}

}  // namespace api
