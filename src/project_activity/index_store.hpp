#pragma once
// Where each log file's counters and read offset are kept, and how a scan's results land there.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "project_activity/file_scan.hpp"
#include "project_activity/project_activity.hpp"

namespace project_activity {

// What the store keeps of a file besides its rows: how far it was read, the running totals and
// the last answer's id counted up to there.
struct StoredState {
    std::optional<std::int64_t> offset;
    std::optional<TokenTotals> totals;
    std::optional<std::string> message_id;
};
using StoredOffsets = std::unordered_map<std::string, StoredState>;

// Every stored offset at once, read the same way as one at a time. Nothing when the store
// cannot answer.
std::optional<StoredOffsets> read_all_offsets(store::Pool& db);

// A file with something to read, and where its scan starts.
struct Job {
    const DiscoveredFile* file = nullptr;
    std::string key;  // the path text its rows are kept under
    std::uint64_t size = 0;
    std::uint64_t start = 0;
    std::optional<TokenTotals> totals;  // as read up to start
    std::optional<std::string> message_id;  // as read up to start
};

// Stats the file, reads its stored offset under `key` (from `known` when given), and applies
// the shrink rule. Nothing when the file has nothing new or is left for the next refresh.
std::optional<Job> plan_file(store::Pool& db, const DiscoveredFile& file, std::string key, const StoredOffsets* known);

// What one scan adds to the store: its day rows and its new offset, which land together or not
// at all, so an interrupted refresh can never count the same lines twice.
struct FileWrite {
    std::string key;
    std::uint64_t size = 0;
    ScanResult scan;
    bool replace = false;  // the scan counted the whole source again: its old rows go first
};

std::optional<FileWrite> run_job(Scanner& scanner, Job& job, std::chrono::sys_days window_start, ProjectPaths* paths);

// Several files share one commit (a commit costs a disk flush); each file sits in its own
// savepoint so that a failing statement drops only that file's writes.
void write_batch(store::Pool& db, const std::vector<FileWrite>& batch);

inline constexpr std::size_t kFilesPerCommit = 64;

// The sessions of an agent's database at `db_path`, counted like the logs (database_usage.cpp).
void index_database(store::Pool& db, const agents::usage::DatabaseUsage& usage, const std::string& db_path,
                    std::chrono::sys_days window_start, ProjectPaths& paths);

}  // namespace project_activity
