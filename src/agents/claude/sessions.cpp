/*
 * Lists the sessions kept under the home directory and finds the directory each one ran in. The
 * listing walks the project folders, turns each log file into a candidate with a provisional
 * directory taken from the folder's name, and hands the candidates on together with the lookup
 * that reads the directory from the log itself. That lookup asks the shared cache first and opens
 * the log when the cached answer no longer holds.
 */
#include "agents/claude/claude.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "platform/file_time.hpp"
#include "util/dir.hpp"
#include "util/home.hpp"
#include "util/line_reader.hpp"
#include "util/text.hpp"

namespace agents::claude {

namespace {

// A log's first lines may be snapshots or summaries without a directory; every message line has one.
constexpr int kCwdLines = 256;
constexpr std::uint64_t kCwdBytes = 8 << 20;
constexpr std::size_t kCwdBuffer = 64 << 10;

}  // namespace

// Gives the first usable directory near the start of the log. Both limits are tested before a line
// is read, so the last line may run past the byte limit.
std::optional<std::string> read_log_cwd(int fd) {
    util::ByteBuffer buf;
    util::LineReader reader(fd, 0, buf, kCwdBuffer, simdjson::SIMDJSON_PADDING);
    simdjson::dom::parser parser;
    for (int n = 0; n < kCwdLines && reader.position() < kCwdBytes; ++n) {
        std::string_view line;
        auto status = reader.next(line);
        if (status == util::LineReader::Status::Error) return std::nullopt;
        // Only a complete line: one still being written may yet change.
        if (status == util::LineReader::Status::End) return std::nullopt;
        // A cheap text search spares parsing long lines. The bytes may also sit in a nested object
        // or quoted text, so the member lookup below decides.
        if (line.find("\"cwd\"") == std::string_view::npos) continue;
        simdjson::dom::element doc;
        // The false tells simdjson not to copy the line: it may read past the end, which is why
        // the reader was given the padding.
        if (parser.parse(line.data(), line.size(), false).get(doc) != simdjson::SUCCESS) continue;
        std::string_view cwd;
        auto m = member(doc, "cwd");
        if (!m || m->get_string().get(cwd) != simdjson::SUCCESS || cwd.empty() || !util::is_valid_utf8(cwd)) continue;
        return std::string(cwd);
    }
    return std::nullopt;
}

std::optional<std::string> log_cwd(const std::string& path, Caches* caches) {
    auto stamp = regular_stamp(path);
    if (!stamp) return std::nullopt;
    if (caches) {
        FileStamp seen;
        if (const LogCwd* hit = caches->log_cwds.find_any(path, seen)) {
            // A directory once found stays while the file only grows; none found is looked for
            // again once the file changes.
            const bool same_file = seen.dev == stamp->dev && seen.ino == stamp->ino && seen.size <= stamp->size;
            // A directory found at size 1000 still holds at 5000, but at 400 the log is read
            // again.
            if (*hit ? same_file : seen == *stamp) return *hit;
        }
    }
    struct ::stat st {};
    UniqueFd fd = open_regular(path, st);
    if (!fd) return std::nullopt;
    LogCwd cwd = read_log_cwd(fd.get());
    if (caches) caches->log_cwds.put(path, stamp_of(st), cwd);
    return cwd;
}

std::vector<models::AgentSession> read_sessions(Caches* caches) {
    auto home = util::home_dir();
    if (!home) return {};
    const std::string root = (*home / agent().log->folder).native();
    util::Dir projects(root);
    if (!projects) return {};

    std::vector<LogCandidate> candidates;
    while (const dirent* project = projects.next()) {
        if (!projects.is_directory(project)) continue;  // follows links
        // A dash in the real name is lost here: "-srv-my-app" becomes "/srv/my/app", hence a
        // provisional value.
        std::string cwd = util::to_utf8_lossy(project->d_name);
        std::replace(cwd.begin(), cwd.end(), '-', '/');

        const std::string dir_path = root + '/' + project->d_name;
        util::Dir dir(dir_path);
        if (!dir) continue;
        while (const dirent* file = dir.next()) {
            std::string_view name = file->d_name;
            if (!util::has_jsonl_extension(name)) continue;
            struct ::stat st {};
            if (!dir.stat(file->d_name, st, false)) continue;
            models::AgentSession s;
            // Six is the length of ".jsonl": "abc.jsonl" gives "abc".
            s.id = util::to_utf8_lossy(name.substr(0, name.size() - 6));
            s.agent_type = models::AgentType::Claude;
            s.cwd = cwd;
            s.updated_at = whole_second_time(st.st_mtime);
            std::int64_t mtime_ns = platform::mtime_ns(st);
            candidates.push_back({mtime_ns, dir_path + '/' + file->d_name, std::move(s), true});
        }
    }

    return newest_with_messages(std::move(candidates), models::AgentType::Claude, caches, log_cwd);
}

}  // namespace agents::claude
