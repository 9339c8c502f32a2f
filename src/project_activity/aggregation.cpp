// The 30-day summary per project, read back from the stored counters.
#include <map>

#include <boost/asio/use_awaitable.hpp>

#include "agents/agent.hpp"
#include "project_activity/index_store.hpp"
#include "project_activity/project_activity.hpp"
#include "project_activity/report.hpp"
#include "util/blocking.hpp"
#include "util/git.hpp"
#include "util/home.hpp"
#include "util/text.hpp"

namespace project_activity {

namespace fs = std::filesystem;
using std::chrono::sys_days;

namespace {

constexpr const char* kAggregate =
    "SELECT project_path, date, SUM(messages) AS messages, SUM(input_tokens) AS input_tokens, "
    "SUM(output_tokens) AS output_tokens, SUM(cache_tokens) AS cache_tokens, "
    "MAX(last_activity) AS last_activity "
    "FROM activity_file_days WHERE date >= ? GROUP BY project_path, date ORDER BY project_path, date";

}  // namespace

std::string project_name_of(const std::string& project_path) {
    std::string_view last;
    bool normal = false;
    std::size_t i = 0;
    const std::string_view p = project_path;
    while (i < p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view part = p.substr(i, j - i);
        if (!part.empty() && part != ".") {
            last = part;
            normal = part != "..";
        } else if (part == "." && i == 0) {
            last = part;
            normal = false;
        }
        i = j + 1;
    }
    if (normal && util::is_valid_utf8(last)) return std::string(last);
    return project_path;
}

std::vector<ProjectActivity> read_aggregates_blocking(store::Pool& db, sys_days window_start) {
    struct Row {
        std::string date;
        std::int64_t messages, input, output, cache;
        std::optional<std::string> last_activity;
    };
    std::map<std::string, std::vector<Row>> groups;
    auto read = [&]() -> util::Status {
        auto lease = db.acquire();
        if (!lease) return lease.error();
        auto stmt = (*lease)->prepare(kAggregate);
        if (!stmt) return stmt.error();
        stmt->bind(1, util::format_date(window_start));
        const int c_project = stmt->column_index("project_path"), c_date = stmt->column_index("date"),
                  c_messages = stmt->column_index("messages"), c_input = stmt->column_index("input_tokens"),
                  c_output = stmt->column_index("output_tokens"), c_cache = stmt->column_index("cache_tokens"),
                  c_last = stmt->column_index("last_activity");
        for (;;) {
            auto more = stmt->step();
            if (!more) return more.error();
            if (!*more) return util::success();
            auto project = stmt->column_text(c_project);
            auto date = stmt->column_text(c_date);
            if (!project || !date) return util::Error{"a row without its project or date"};
            for (int c : {c_messages, c_input, c_output, c_cache})
                if (stmt->column_type(c) != SQLITE_INTEGER) return util::Error{"a count that is not an integer"};
            groups[*project].push_back(Row{*date, stmt->column_int64(c_messages), stmt->column_int64(c_input),
                                           stmt->column_int64(c_output), stmt->column_int64(c_cache),
                                           stmt->column_text(c_last)});
        }
    };
    if (auto done = read(); !done) {
        report_failure("reading the summary", done.error().message);
        return {};
    }

    auto clamp = [](std::int64_t v) { return v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(v); };
    std::vector<ProjectActivity> out;
    out.reserve(groups.size());
    for (auto& [path, rows] : groups) {
        ProjectActivity p;
        p.project_path = path;
        std::map<std::string, ActivityDay> by_date;
        for (auto& r : rows) {
            ActivityDay d;
            d.date = r.date;
            d.messages = static_cast<std::uint32_t>(clamp(r.messages));
            d.input_tokens = clamp(r.input);
            d.output_tokens = clamp(r.output);
            d.cache_tokens = clamp(r.cache);
            by_date[r.date] = std::move(d);
            if (r.last_activity) {
                if (auto t = util::parse_rfc3339(*r.last_activity); t && (!p.last_activity || *t > *p.last_activity))
                    p.last_activity = *t;
            }
        }
        p.days.reserve(30);
        for (int i = 0; i < 30; ++i) {
            std::string date = util::format_date(window_start + std::chrono::days(i));
            auto it = by_date.find(date);
            ActivityDay d;
            if (it != by_date.end()) {
                d = std::move(it->second);
            } else {
                d.date = std::move(date);
            }
            p.total_messages += d.messages;
            p.total_tokens += d.input_tokens + d.output_tokens + d.cache_tokens;
            p.days.push_back(std::move(d));
        }
        p.project_name = project_name_of(path);
        out.push_back(std::move(p));
    }
    return out;
}

boost::asio::awaitable<std::vector<ProjectActivity>> read_aggregates(std::shared_ptr<store::Pool> db,
                                                                     boost::asio::thread_pool& blocking,
                                                                     sys_days window_start) {
    auto work = [&] { return read_aggregates_blocking(*db, window_start); };
    co_return co_await util::run_blocking(blocking, work);
}

std::vector<ProjectActivity> collect_blocking(store::Pool& db, boost::asio::thread_pool& blocking,
                                              const std::optional<fs::path>& home, sys_days today) {
    const sys_days window_start = today - std::chrono::days(29);
    if (!home) return {};
    std::vector<DiscoveredFile> files;
    for (const auto& agent : agents::all())
        if (agent.log) discover_logs(*home / agent.log->folder, agent.type, files);
    index_files(db, blocking, files, window_start);
    for (const auto& agent : agents::all()) {
        if (!agent.database_usage) continue;
        auto database = agent.database_usage->path();
        if (!database) continue;
        try {
            util::git::Library lib;
            ProjectPaths paths;
            index_database(db, *agent.database_usage, *database, window_start, paths);
        } catch (const std::exception& e) {
            report_failure("counting " + std::string(agent.display_name) + "'s usage", e);
        }
    }
    return read_aggregates_blocking(db, window_start);
}

boost::asio::awaitable<std::vector<ProjectActivity>> collect(std::shared_ptr<store::Pool> db,
                                                             std::shared_ptr<boost::asio::thread_pool> blocking) {
    const sys_days today = std::chrono::floor<std::chrono::days>(util::now());
    const auto home = util::home_dir();
    auto work = [&] { return collect_blocking(*db, *blocking, home, today); };
    co_return co_await util::run_blocking(*blocking, work);
}

boost::asio::awaitable<void> refresh(std::shared_ptr<store::Pool> db,
                                     std::shared_ptr<Shared<std::optional<std::vector<ProjectActivity>>>> cache,
                                     std::shared_ptr<std::atomic<bool>> refreshing,
                                     std::shared_ptr<boost::asio::thread_pool> blocking) {
    try {
        auto op = collect(db, blocking);
        auto summary = co_await std::move(op);
        cache->store(std::optional<std::vector<ProjectActivity>>(std::move(summary)));
    } catch (const std::exception& e) {
        // The summary stays absent, so that a later request tries again.
        report_failure("collecting", e);
    }
    // After the summary: a reader that sees the flag cleared also sees the summary.
    refreshing->store(false, std::memory_order_release);
}

}  // namespace project_activity
