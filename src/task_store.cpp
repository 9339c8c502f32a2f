#include "task_store.hpp"

namespace task_store {

util::Status init_schema(store::Pool& pool) {
    static constexpr const char* kTasks =
        "CREATE TABLE IF NOT EXISTS tasks ("
        "id TEXT PRIMARY KEY, "
        "title TEXT NOT NULL, "
        "description TEXT, "
        "status TEXT NOT NULL DEFAULT 'backlog', "
        "assigned_session_id TEXT, "
        "repo_path TEXT, "
        "image_data TEXT, "
        "created_at TEXT NOT NULL, "
        "updated_at TEXT NOT NULL)";
    static constexpr const char* kMigration = "ALTER TABLE tasks ADD COLUMN image_data TEXT";
    static constexpr const char* kWatchedRepos =
        "CREATE TABLE IF NOT EXISTS watched_repos (path TEXT PRIMARY KEY, added_at TEXT NOT NULL)";
    static constexpr const char* kFileState =
        "CREATE TABLE IF NOT EXISTS activity_file_state ("
        "file_path TEXT PRIMARY KEY, "
        "size INTEGER NOT NULL, "
        "offset INTEGER NOT NULL, "
        "updated_at TEXT NOT NULL)";
    static constexpr const char* kFileDays =
        "CREATE TABLE IF NOT EXISTS activity_file_days ("
        "file_path TEXT NOT NULL, "
        "project_path TEXT NOT NULL, "
        "date TEXT NOT NULL, "
        "messages INTEGER NOT NULL DEFAULT 0, "
        "input_tokens INTEGER NOT NULL DEFAULT 0, "
        "output_tokens INTEGER NOT NULL DEFAULT 0, "
        "cache_tokens INTEGER NOT NULL DEFAULT 0, "
        "last_activity TEXT, "
        "PRIMARY KEY (file_path, project_path, date))";

    if (auto r = pool.execute(kTasks); !r) return r.error();
    // Boards made before pictures could be attached lack the column.
    {
        auto lease = pool.acquire();
        if (!lease) return lease.error();
        bool has_images = false;
        {
            auto stmt = (*lease)->prepare_uncached("SELECT 1 FROM pragma_table_info('tasks') WHERE name = 'image_data'");
            if (!stmt) return stmt.error();
            auto row = stmt->step();
            if (!row) return row.error();
            has_images = *row;
        }
        if (!has_images)
            if (auto r = (*lease)->execute(kMigration); !r) return r.error();
    }
    for (const char* sql : {kWatchedRepos, kFileState, kFileDays})
        if (auto r = pool.execute(sql); !r) return r.error();
    return util::success();
}

}  // namespace task_store
