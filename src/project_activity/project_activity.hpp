#pragma once
// Per-project usage over the last 30 days, built from the agents' own log files.
//
// Each log file is indexed incrementally: the store keeps how far it was read and the counters
// per (file, project, day), so a refresh reads only what was appended since the previous one.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agents/usage.hpp"
#include "app_state.hpp"
#include "models.hpp"
#include "project_activity_records.hpp"
#include "store.hpp"
#include "util/time.hpp"

namespace project_activity {

// A log file and the agent that writes it, whose usage rules it follows.
struct DiscoveredFile {
    std::string path;
    models::AgentType agent = models::AgentType::Claude;
    // The size the listing saw, when it looked; otherwise the file is looked at when planned.
    std::optional<std::uint64_t> size;
};

// The logs of `agent` below `dir`: one folder per project with the logs directly inside it, or
// (a nested format) logs at any depth, where directory links are followed but a link back to an
// ancestor is not.
void discover_logs(const std::filesystem::path& dir, models::AgentType agent, std::vector<DiscoveredFile>& out);
// The same for the two agents whose logs have always been counted.
void discover_claude(const std::filesystem::path& projects_dir, std::vector<DiscoveredFile>& out);
void discover_codex(const std::filesystem::path& dir, std::vector<DiscoveredFile>& out);

using agents::LineCount;
using agents::TokenTotals;

struct FileDay {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_tokens = 0;
    std::uint32_t messages = 0;
    std::optional<util::Timestamp> last_activity;
};

// (project path, YYYY-MM-DD)
using DayKey = std::pair<std::string, std::string>;

struct ScanResult {
    std::uint64_t offset = 0;  // consumed up to here; a line still being written is never consumed
    std::map<DayKey, FileDay> days;
    std::optional<TokenTotals> totals;  // the last running totals read, kept with the offset
    // The id of the last answer counted, kept with the offset: an agent may write one line per
    // content block of an answer, each repeating the answer's id and usage.
    std::optional<std::string> message_id;
};


// Reads the file from `start` and counts its complete lines. Nothing when the file cannot be
// read or holds invalid UTF-8 after `start`: the caller then keeps its old offset.
// `totals` and `message_id`: as the scan up to `start` left them (see ScanResult).
std::optional<ScanResult> scan_file(const std::filesystem::path& path, models::AgentType agent,
                                    std::chrono::sys_days window_start, std::uint64_t start,
                                    std::optional<TokenTotals> totals = std::nullopt,
                                    std::optional<std::string> message_id = std::nullopt);

// Adds a line's tokens to `day`: its own figures; where the line has only running totals, their
// growth since `previous`; nothing for a line that repeats the previous totals. `previous`
// becomes the line's totals.
void add_tokens(const LineCount& line, std::optional<TokenTotals>& previous, FileDay& day);

// The two ways a scan counts one complete line (its "\n" included), which must agree wherever the
// quick look settles the line. `room`: bytes readable from line.data(), at least line.size() plus
// the JSON parser's padding. The scan takes the full parse only for lines the quick look leaves
// Unsure, after checking they are UTF-8.
enum class LineLook { Count, Skip, Unsure };
LineLook quick_count_line(std::string_view line, std::size_t room, models::AgentType agent,
                          std::chrono::sys_days window_start, LineCount& out);
std::optional<LineCount> full_count_line(std::string_view line, models::AgentType agent,
                                         std::chrono::sys_days window_start);

// The top of the git working tree that holds `cwd` (no trailing "/"), or `cwd` itself.
std::string project_path_for(const std::string& cwd);

// Brings the stored counters and offset of one file up to date. Never fails; store and file
// errors leave the file for the next refresh.
void index_file_blocking(store::Pool& db, const std::filesystem::path& path, models::AgentType agent,
                         std::chrono::sys_days window_start);
boost::asio::awaitable<void> index_file(std::shared_ptr<store::Pool> db, boost::asio::thread_pool& blocking,
                                        std::filesystem::path path, models::AgentType agent,
                                        std::chrono::sys_days window_start);

// Indexes the files; files with different path texts may be scanned at the same time, since
// they never share rows.
void index_files(store::Pool& db, boost::asio::thread_pool& blocking, const std::vector<DiscoveredFile>& files,
                 std::chrono::sys_days window_start);

// The 30 days from window_start, per project in byte order of its path.
std::vector<ProjectActivity> read_aggregates_blocking(store::Pool& db, std::chrono::sys_days window_start);
boost::asio::awaitable<std::vector<ProjectActivity>> read_aggregates(std::shared_ptr<store::Pool> db,
                                                                     boost::asio::thread_pool& blocking,
                                                                     std::chrono::sys_days window_start);

// Discovery under `home`, indexing and aggregation for the 30 days ending `today`.
std::vector<ProjectActivity> collect_blocking(store::Pool& db, boost::asio::thread_pool& blocking,
                                              const std::optional<std::filesystem::path>& home,
                                              std::chrono::sys_days today);
boost::asio::awaitable<std::vector<ProjectActivity>> collect(std::shared_ptr<store::Pool> db,
                                                             std::shared_ptr<boost::asio::thread_pool> blocking);

// The background refresh: collect, publish the summary, clear the flag.
boost::asio::awaitable<void> refresh(std::shared_ptr<store::Pool> db,
                                     std::shared_ptr<Shared<std::optional<std::vector<ProjectActivity>>>> cache,
                                     std::shared_ptr<std::atomic<bool>> refreshing,
                                     std::shared_ptr<boost::asio::thread_pool> blocking);

// Last path component when there is one and it is valid UTF-8, else the whole path.
std::string project_name_of(const std::string& project_path);

}  // namespace project_activity
