#include "task_store.hpp"

#include <string>
#include <utility>
#include <vector>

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
        "updated_at TEXT NOT NULL, "
        "total_input INTEGER, "
        "total_output INTEGER, "
        "total_cache INTEGER, "
        "last_message_id TEXT)";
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

    // The devices that asked for pushes: their push service's endpoint and the keys a message is
    // encrypted to, and the events each wants (a JSON array).
    static constexpr const char* kPushSubscriptions =
        "CREATE TABLE IF NOT EXISTS push_subscriptions ("
        "id TEXT PRIMARY KEY, "
        "endpoint TEXT NOT NULL UNIQUE, "
        "p256dh TEXT NOT NULL, "
        "auth TEXT NOT NULL, "
        "events TEXT NOT NULL, "
        "created_at TEXT NOT NULL)";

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
    for (const char* sql : {kWatchedRepos, kFileState, kFileDays, kPushSubscriptions})
        if (auto r = pool.execute(sql); !r) return r.error();
    return migrate_activity(pool);
}

util::Status migrate_activity(store::Pool& pool) {
    // Version 1: Codex logs counted turn by turn (their totals kept with the offset), and only
    // real messages. Version 2: a Claude answer counted once, not once per line that repeats its
    // id and usage (the last id kept with the offset). What was counted before from the logs a
    // version changes is dropped with their offsets, in the same transaction that moves the
    // version, so that those logs are counted again exactly once. Version 3: Codex input without
    // its cached part, which is counted as cache.
    static constexpr int kVersion = 3;
    auto lease = pool.acquire();
    if (!lease) return lease.error();
    store::Connection& conn = **lease;
    auto version = [&]() -> util::Result<std::int64_t> {
        auto stmt = conn.prepare_uncached("PRAGMA user_version");
        if (!stmt) return stmt.error();
        auto row = stmt->step();
        if (!row) return row.error();
        return *row ? stmt->column_int64(0) : 0;
    };
    auto before = version();
    if (!before) return before.error();
    if (*before >= kVersion) return util::success();
    if (auto r = conn.execute("BEGIN IMMEDIATE"); !r) return r.error();
    auto steps = [&]() -> util::Status {
        // Read again inside the transaction: another start may have migrated meanwhile.
        auto now = version();
        if (!now) return now.error();
        if (*now >= kVersion) return util::success();
        static constexpr std::pair<const char*, const char*> kColumns[] = {{"total_input", "INTEGER"},
                                                                            {"total_output", "INTEGER"},
                                                                            {"total_cache", "INTEGER"},
                                                                            {"last_message_id", "TEXT"}};
        for (const auto& [column, type] : kColumns) {
            auto stmt = conn.prepare_uncached(
                std::string("SELECT 1 FROM pragma_table_info('activity_file_state') WHERE name = '") + column + "'");
            if (!stmt) return stmt.error();
            auto row = stmt->step();
            if (!row) return row.error();
            if (!*row)
                if (auto r = conn.execute(std::string("ALTER TABLE activity_file_state ADD COLUMN ") + column + " " +
                                          type);
                    !r)
                    return r.error();
        }
        std::vector<const char*> dirs;
        if (*now < 3) dirs.push_back("/.codex/sessions/");
        if (*now < 2) dirs.push_back("/.claude/projects/");
        for (const char* dir : dirs)
            for (const char* table : {"activity_file_days", "activity_file_state"})
                if (auto r = conn.execute(std::string("DELETE FROM ") + table + " WHERE instr(file_path, '" + dir +
                                          "') > 0");
                    !r)
                    return r.error();
        if (auto r = conn.execute("PRAGMA user_version = " + std::to_string(kVersion)); !r) return r.error();
        return util::success();
    };
    if (auto done = steps(); !done) {
        (void)conn.execute("ROLLBACK");
        return done.error();
    }
    return conn.execute("COMMIT");
}

}  // namespace task_store
