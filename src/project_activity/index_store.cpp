#include "project_activity/index_store.hpp"

#include <sys/stat.h>

#include "project_activity/report.hpp"
#include "util/blocking.hpp"
#include "util/text.hpp"

namespace project_activity {

namespace fs = std::filesystem;
using std::chrono::sys_days;

namespace {

constexpr const char* kSelectOffset =
    "SELECT offset, total_input, total_output, total_cache, last_message_id FROM activity_file_state "
    "WHERE file_path = ?";
constexpr const char* kSelectAllOffsets =
    "SELECT file_path, offset, total_input, total_output, total_cache, last_message_id FROM activity_file_state";
constexpr const char* kDeleteDays = "DELETE FROM activity_file_days WHERE file_path = ?";
constexpr const char* kUpsertDay =
    "INSERT INTO activity_file_days "
    "(file_path, project_path, date, messages, input_tokens, output_tokens, cache_tokens, last_activity) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(file_path, project_path, date) DO UPDATE SET "
    "messages = activity_file_days.messages + excluded.messages, "
    "input_tokens = activity_file_days.input_tokens + excluded.input_tokens, "
    "output_tokens = activity_file_days.output_tokens + excluded.output_tokens, "
    "cache_tokens = activity_file_days.cache_tokens + excluded.cache_tokens, "
    "last_activity = CASE WHEN excluded.last_activity > activity_file_days.last_activity "
    "THEN excluded.last_activity ELSE activity_file_days.last_activity END";
constexpr const char* kUpsertState =
    "INSERT INTO activity_file_state "
    "(file_path, size, offset, updated_at, total_input, total_output, total_cache, last_message_id) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(file_path) DO UPDATE SET size = excluded.size, offset = excluded.offset, "
    "updated_at = excluded.updated_at, total_input = excluded.total_input, "
    "total_output = excluded.total_output, total_cache = excluded.total_cache, "
    "last_message_id = excluded.last_message_id";

// The totals columns from `first` on: all three integers, or none.
std::optional<TokenTotals> stored_totals(store::Statement& stmt, int first) {
    for (int c = first; c < first + 3; ++c)
        if (stmt.column_type(c) != SQLITE_INTEGER) return std::nullopt;
    auto value = [&](int c) {
        auto v = stmt.column_int64(c);
        return v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(v);
    };
    return TokenTotals{value(first), value(first + 1), value(first + 2)};
}

std::optional<std::string> stored_message_id(store::Statement& stmt, int column) {
    if (stmt.column_type(column) != SQLITE_TEXT) return std::nullopt;
    return stmt.column_text(column);
}

// No offset: no usable row. An error means the store could not answer.
util::Result<StoredState> read_stored_offset(store::Connection& conn, const std::string& key) {
    auto stmt = conn.prepare(kSelectOffset);
    if (!stmt) return stmt.error();
    stmt->bind(1, key);
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return StoredState{};
    int col = stmt->column_index("offset");
    if (col < 0 || stmt->column_type(col) != SQLITE_INTEGER) return StoredState{};
    return StoredState{stmt->column_int64(col), stored_totals(*stmt, 1), stored_message_id(*stmt, 4)};
}

// Rolls back unless committed.
class Transaction {
public:
    explicit Transaction(store::Connection& conn) : conn_(conn) {
        auto began = conn_.execute("BEGIN IMMEDIATE");
        began_ = began.ok();
        if (!began_) report_failure("starting a write", began.error().message);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        if (!began_ || done_) return;
        if (auto undone = conn_.execute("ROLLBACK"); !undone) report_failure("rolling back", undone.error().message);
    }
    bool began() const { return began_; }
    util::Status commit() {
        auto committed = conn_.execute("COMMIT");
        done_ = committed.ok();
        return committed;
    }

private:
    store::Connection& conn_;
    bool began_ = false;
    bool done_ = false;
};

// Removes the rows of a file that shrank, so that it can be counted again from its start.
util::Status delete_days(store::Connection& conn, const std::string& key) {
    auto stmt = conn.prepare(kDeleteDays);
    if (!stmt) return stmt.error();
    stmt->bind(1, key);
    if (auto ran = stmt->run(); !ran) return ran.error();
    return util::success();
}

util::Status write_file_rows(store::Connection& conn, const FileWrite& w) {
    if (w.replace)
        if (auto deleted = delete_days(conn, w.key); !deleted) return deleted;
    for (const auto& [k, day] : w.scan.days) {
        auto stmt = conn.prepare(kUpsertDay);
        if (!stmt) return stmt.error();
        stmt->bind(1, w.key).bind(2, k.first).bind(3, k.second);
        stmt->bind(4, static_cast<std::int64_t>(day.messages));
        stmt->bind(5, static_cast<std::int64_t>(day.input_tokens));
        stmt->bind(6, static_cast<std::int64_t>(day.output_tokens));
        stmt->bind(7, static_cast<std::int64_t>(day.cache_tokens));
        if (day.last_activity)
            stmt->bind(8, util::format_rfc3339_offset(*day.last_activity));
        else
            stmt->bind_null(8);
        if (auto ran = stmt->run(); !ran) return ran.error();
    }
    auto stmt = conn.prepare(kUpsertState);
    if (!stmt) return stmt.error();
    stmt->bind(1, w.key)
        .bind(2, static_cast<std::int64_t>(w.size))
        .bind(3, static_cast<std::int64_t>(w.scan.offset))
        .bind(4, util::format_rfc3339_offset(util::now()));
    if (w.scan.totals) {
        stmt->bind(5, static_cast<std::int64_t>(w.scan.totals->input));
        stmt->bind(6, static_cast<std::int64_t>(w.scan.totals->output));
        stmt->bind(7, static_cast<std::int64_t>(w.scan.totals->cache));
    } else {
        stmt->bind_null(5);
        stmt->bind_null(6);
        stmt->bind_null(7);
    }
    if (w.scan.message_id)
        stmt->bind(8, *w.scan.message_id);
    else
        stmt->bind_null(8);
    if (auto ran = stmt->run(); !ran) return ran.error();
    return util::success();
}

}  // namespace

std::optional<StoredOffsets> read_all_offsets(store::Pool& db) {
    auto lease = db.acquire();
    if (!lease) {
        report_failure("reading the offsets", lease.error().message);
        return std::nullopt;
    }
    auto stmt = (*lease)->prepare_uncached(kSelectAllOffsets);
    if (!stmt) {
        report_failure("reading the offsets", stmt.error().message);
        return std::nullopt;
    }
    StoredOffsets out;
    for (;;) {
        auto row = stmt->step();
        if (!row) {
            report_failure("reading the offsets", row.error().message);
            return std::nullopt;
        }
        if (!*row) return out;
        auto key = stmt->column_text(0);
        if (!key) continue;
        if (stmt->column_type(1) == SQLITE_INTEGER)
            out[*key] = StoredState{stmt->column_int64(1), stored_totals(*stmt, 2), stored_message_id(*stmt, 5)};
        else
            out[*key] = StoredState{};
    }
}

std::optional<Job> plan_file(store::Pool& db, const DiscoveredFile& file, std::string key, const StoredOffsets* known) {
    Job job;
    job.file = &file;
    if (file.size) {
        job.size = *file.size;
    } else {
        struct stat st {};
        if (::stat(file.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        job.size = static_cast<std::uint64_t>(st.st_size);
    }
    job.key = std::move(key);

    std::optional<store::Lease> lease;
    auto acquire = [&]() -> bool {
        if (lease) return true;
        auto l = db.acquire();
        if (!l) {
            report_failure("planning a log file", l.error().message);
            return false;
        }
        lease.emplace(std::move(*l));
        return true;
    };
    util::Result<StoredState> stored = StoredState{};
    if (known) {
        if (auto it = known->find(job.key); it != known->end()) stored = it->second;
    } else {
        if (!acquire()) return std::nullopt;
        stored = read_stored_offset(**lease, job.key);
    }
    // Scanning from 0 here would add the whole file again on top of its rows.
    if (!stored) {
        report_failure("reading a file's offset", stored.error().message);
        return std::nullopt;
    }
    if (stored->offset) {
        job.start = *stored->offset < 0 ? 0 : static_cast<std::uint64_t>(*stored->offset);
        job.totals = stored->totals;
        job.message_id = stored->message_id;
        if (job.size < job.start) {
            if (!acquire()) return std::nullopt;
            // Counting from 0 on top of rows that could not be removed would count them twice:
            // leave the file for a later refresh instead.
            if (auto deleted = delete_days(**lease, job.key); !deleted) {
                report_failure("forgetting a shrunk file", deleted.error().message);
                return std::nullopt;
            }
            job.start = 0;
            job.totals.reset();
            job.message_id.reset();
        }
        if (job.start == job.size) return std::nullopt;
    }
    return job;
}

std::optional<FileWrite> run_job(Scanner& scanner, Job& job, sys_days window_start, ProjectPaths* paths) {
    auto scan = scanner.scan(job.file->path, job.file->agent, window_start, job.start, paths, job.totals, job.message_id);
    if (!scan) return std::nullopt;
    FileWrite w;
    w.key = std::move(job.key);
    w.size = job.size;
    w.scan = std::move(*scan);
    return w;
}

void write_batch(store::Pool& db, const std::vector<FileWrite>& batch) {
    if (batch.empty()) return;
    auto lease = db.acquire();
    if (!lease) {
        report_failure("writing counts", lease.error().message);
        return;
    }
    store::Connection& conn = **lease;
    Transaction tx(conn);
    if (!tx.began()) return;
    for (const auto& w : batch) {
        if (auto saved = conn.execute("SAVEPOINT file"); !saved) {
            report_failure("writing counts", saved.error().message);
            return;
        }
        if (auto written = write_file_rows(conn, w); !written) {
            report_failure("writing a file's counts", written.error().message);
            if (auto undone = conn.execute("ROLLBACK TO file"); !undone)
                report_failure("dropping a file's counts", undone.error().message);
        }
        if (auto released = conn.execute("RELEASE file"); !released) {
            report_failure("writing counts", released.error().message);
            return;
        }
    }
    if (auto committed = tx.commit(); !committed) report_failure("committing counts", committed.error().message);
}

void index_file_blocking(store::Pool& db, const fs::path& path, models::AgentType agent, sys_days window_start) {
    const DiscoveredFile file{path.native(), agent, std::nullopt};
    auto job = plan_file(db, file, util::to_utf8_lossy(path.native()), nullptr);
    if (!job) return;
    Scanner scanner;
    if (auto w = run_job(scanner, *job, window_start, nullptr)) {
        std::vector<FileWrite> one;
        one.push_back(std::move(*w));
        write_batch(db, one);
    }
}

boost::asio::awaitable<void> index_file(std::shared_ptr<store::Pool> db, boost::asio::thread_pool& blocking,
                                        fs::path path, models::AgentType agent, sys_days window_start) {
    auto work = [&] { index_file_blocking(*db, path, agent, window_start); };
    co_await util::run_blocking(blocking, work);
}

}  // namespace project_activity
