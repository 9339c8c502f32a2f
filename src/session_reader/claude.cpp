#include "session_reader/claude.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "platform/file_time.hpp"
#include "util/dir.hpp"
#include "util/home.hpp"
#include "util/text.hpp"

namespace session_reader::claude {

std::vector<models::AgentSession> read_sessions(Caches* caches) {
    auto home = util::home_dir();
    if (!home) return {};
    const std::string root = (*home / ".claude" / "projects").native();
    util::Dir projects(root);
    if (!projects) return {};

    std::vector<LogCandidate> candidates;
    while (const dirent* project = projects.next()) {
        if (!projects.is_directory(project)) continue;  // follows links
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
            s.id = util::to_utf8_lossy(name.substr(0, name.size() - 6));
            s.agent_type = models::AgentType::Claude;
            s.cwd = cwd;
            s.updated_at = whole_second_time(st.st_mtime);
            std::int64_t mtime_ns = platform::mtime_ns(st);
            candidates.push_back({mtime_ns, dir_path + '/' + file->d_name, std::move(s)});
        }
    }

    return newest_with_messages(std::move(candidates), models::AgentType::Claude, caches);
}

}  // namespace session_reader::claude
