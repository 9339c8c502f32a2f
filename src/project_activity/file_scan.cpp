#include "project_activity/file_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agents/agent.hpp"
#include "project_activity/line_rules.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace project_activity {

namespace fs = std::filesystem;
using std::chrono::sys_days;

namespace {

constexpr std::size_t kScanBuffer = 1 << 20;

}  // namespace

void add_tokens(const LineCount& line, std::optional<TokenTotals>& previous, FileDay& day) {
    // The CLI may state the same totals twice (one turn, two events).
    if (line.totals && previous && *line.totals == *previous) return;
    if (line.has_tokens) {
        day.input_tokens += line.input;
        day.output_tokens += line.output;
        day.cache_tokens += line.cache;
    } else if (line.totals) {
        const TokenTotals before = previous.value_or(TokenTotals{});
        auto growth = [](std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; };
        day.input_tokens += growth(line.totals->input, before.input);
        day.output_tokens += growth(line.totals->output, before.output);
        day.cache_tokens += growth(line.totals->cache, before.cache);
    }
    if (line.totals) previous = line.totals;
}

std::optional<ScanResult> Scanner::scan(const fs::path& path, models::AgentType agent, sys_days window_start,
                                        std::uint64_t start, ProjectPaths* paths, std::optional<TokenTotals> totals,
                                        std::optional<std::string> message_id) {
    trim();
    // Not blocking: a FIFO put among the logs would wait for a writer for ever.
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const agents::LogFormat* log = agents::of(agent).log;
    if (!log) return std::nullopt;
    const agents::usage::Rules& rules = *log->usage;
    // The head is read through the same descriptor: a second open per file costs more than
    // the lines of a small file.
    const auto cwd = find_cwd(fd.get(), rules, dom_, head_);
    if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return std::nullopt;
    std::optional<std::string> project;  // worked out at the first counted line

    ScanResult result;
    result.offset = start;
    result.totals = totals;
    result.message_id = std::move(message_id);
    // Lines come mostly in time order: keep the entry of the last day at hand.
    std::chrono::sys_days last_day{};
    FileDay* entry = nullptr;
    util::LineReader reader(fd.get(), start, buf_, kScanBuffer, simdjson::SIMDJSON_PADDING);
    for (;;) {
        std::string_view line;
        auto status = reader.next(line);
        if (status == util::LineReader::Status::Error) return std::nullopt;
        if (status == util::LineReader::Status::End) {
            // A line still being written is left for a later pass, but its bytes must be text.
            if (!util::is_valid_utf8(line)) return std::nullopt;
            break;
        }
        result.offset = reader.position();

        if (!cwd) {
            if (!util::is_valid_utf8(line)) return std::nullopt;
            continue;
        }

        LineCount counted;
        std::optional<LineCount> parsed;
        switch (quick_.look(line, reader.readable_from(line.data()), rules, window_start, counted)) {
            case LineLook::Skip: continue;
            case LineLook::Count: break;
            case LineLook::Unsure:
                if (!util::is_valid_utf8(line)) return std::nullopt;
                parsed = count_parsed(dom_, line, rules, window_start);
                if (!parsed) continue;
                counted = *parsed;
                break;
        }

        // The further lines of an answer repeat its usage: the answer counts once.
        if (!counted.message_id.empty()) {
            if (result.message_id == counted.message_id) continue;
            result.message_id = std::move(counted.message_id);
        }

        const auto day = std::chrono::floor<std::chrono::days>(counted.ts);
        if (!entry || day != last_day) {
            if (!project) project = paths ? paths->get(*cwd) : project_path_for(*cwd);
            entry = &result.days[DayKey{*project, util::format_date(sys_days(day))}];
            last_day = day;
        }
        if (counted.message) entry->messages += 1;
        add_tokens(counted, result.totals, *entry);
        if (!entry->last_activity || counted.ts > *entry->last_activity) entry->last_activity = counted.ts;
    }
    return result;
}

void Scanner::trim() {
    constexpr std::size_t kKeep = 16 << 20;
    if (buf_.size() > kKeep) buf_.clear();
    if (head_.size() > kKeep) head_.clear();
    if (dom_.capacity() > kKeep) dom_ = simdjson::dom::parser();
    quick_.trim(kKeep);
}

std::optional<ScanResult> scan_file(const fs::path& path, models::AgentType agent, sys_days window_start,
                                    std::uint64_t start, std::optional<TokenTotals> totals,
                                    std::optional<std::string> message_id) {
    Scanner scanner;
    return scanner.scan(path, agent, window_start, start, nullptr, totals, std::move(message_id));
}

LineLook quick_count_line(std::string_view line, std::size_t room, models::AgentType agent, sys_days window_start,
                          LineCount& out) {
    QuickLook quick;
    LineCount counted;
    const auto look = quick.look(line, room, *agents::of(agent).log->usage, window_start, counted);
    if (look == LineLook::Count) out = counted;
    return look;
}

std::optional<LineCount> full_count_line(std::string_view line, models::AgentType agent, sys_days window_start) {
    simdjson::dom::parser parser;
    return count_parsed(parser, line, *agents::of(agent).log->usage, window_start);
}

}  // namespace project_activity
