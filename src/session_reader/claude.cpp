#include "session_reader/claude.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "util/home.hpp"
#include "util/text.hpp"

namespace session_reader::claude {

namespace fs = std::filesystem;

namespace {

struct Candidate {
    std::int64_t mtime_ns;
    std::string path;
    models::AgentSession session;
};

}  // namespace

std::vector<models::AgentSession> read_sessions(Caches* caches) {
    auto home = util::home_dir();
    if (!home) return {};
    fs::path root = *home / ".claude" / "projects";
    std::error_code ec;
    fs::directory_iterator projects(root, ec);
    if (ec) return {};

    std::vector<Candidate> candidates;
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
            const std::string& ext = path.extension().native();
            if (ext != ".jsonl") continue;
            struct ::stat st {};
            if (::lstat(path.c_str(), &st) != 0) continue;
            models::AgentSession s;
            s.id = util::to_utf8_lossy(path.stem().native());
            s.agent_type = models::AgentType::Claude;
            s.cwd = cwd;
            s.updated_at = whole_second_time(st.st_mtim.tv_sec);
            std::int64_t mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            candidates.push_back({mtime_ns, path.native(), std::move(s)});
        }
    }

    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.mtime_ns > b.mtime_ns; });
    if (candidates.size() > kMaxSessions) candidates.resize(kMaxSessions);

    // Messages only for the sessions kept: the answer is the same and the other logs cost nothing.
    std::vector<models::AgentSession> out;
    out.reserve(candidates.size());
    for (auto& c : candidates) {
        c.session.recent_messages = read_recent_messages(c.path, "claude", caches);
        out.push_back(std::move(c.session));
    }
    return out;
}

}  // namespace session_reader::claude
