#include "session_reader/claude.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/file_time.hpp"
#include "util/home.hpp"
#include "util/text.hpp"

namespace session_reader::claude {

namespace fs = std::filesystem;

std::vector<models::AgentSession> read_sessions(Caches* caches) {
    auto home = util::home_dir();
    if (!home) return {};
    fs::path root = *home / ".claude" / "projects";
    std::error_code ec;
    fs::directory_iterator projects(root, ec);
    if (ec) return {};

    std::vector<LogCandidate> candidates;
    for (auto it = projects; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& dir = it->path();
        std::error_code dec;
        if (!fs::is_directory(dir, dec)) continue;  // follows links
        std::string cwd = util::to_utf8_lossy(dir.filename().native());
        std::replace(cwd.begin(), cwd.end(), '-', '/');

        fs::directory_iterator files(dir, dec);
        if (dec) continue;
        for (auto f = files; f != fs::directory_iterator(); f.increment(dec)) {
            if (dec) break;
            const fs::path& path = f->path();
            if (path.extension().native() != ".jsonl") continue;
            struct ::stat st {};
            if (::lstat(path.c_str(), &st) != 0) continue;
            models::AgentSession s;
            s.id = util::to_utf8_lossy(path.stem().native());
            s.agent_type = models::AgentType::Claude;
            s.cwd = cwd;
            s.updated_at = whole_second_time(st.st_mtime);
            std::int64_t mtime_ns = platform::mtime_ns(st);
            candidates.push_back({mtime_ns, path.native(), std::move(s)});
        }
    }

    return newest_with_messages(std::move(candidates), models::AgentType::Claude, caches);
}

}  // namespace session_reader::claude
