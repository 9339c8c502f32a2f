// Finding the agents' log files. Each is looked at relative to its open directory, so a refresh
// with nothing new costs little more than this listing.
#include <set>

#include "agents/agent.hpp"
#include "project_activity/project_activity.hpp"
#include "util/dir.hpp"

namespace project_activity {

namespace fs = std::filesystem;

namespace {

// A log goes on the list only as a regular file (through links), with the size seen here.
void add_log(const util::Dir& dir, const std::string& dir_path, const char* name, models::AgentType agent,
             std::vector<DiscoveredFile>& out) {
    struct stat st {};
    if (!dir.stat(name, st) || !S_ISREG(st.st_mode)) return;
    out.push_back({dir_path + '/' + name, agent, static_cast<std::uint64_t>(st.st_size)});
}

struct DirId {
    dev_t dev;
    ino_t ino;
    bool operator<(const DirId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

void walk(const std::string& dir_path, models::AgentType agent, std::vector<DiscoveredFile>& out,
          std::set<DirId>& ancestors) {
    util::Dir dir(dir_path);
    struct stat st {};
    if (!dir || !dir.stat(".", st)) return;
    DirId id{st.st_dev, st.st_ino};
    // A link to a directory we are already inside would recurse without end.
    if (!ancestors.insert(id).second) return;
    while (const dirent* entry = dir.next()) {
        if (dir.is_directory(entry)) {
            walk(dir_path + '/' + entry->d_name, agent, out, ancestors);
        } else if (util::has_jsonl_extension(entry->d_name)) {
            add_log(dir, dir_path, entry->d_name, agent, out);
        }
    }
    ancestors.erase(id);
}

}  // namespace

void discover_logs(const fs::path& dir, models::AgentType agent, std::vector<DiscoveredFile>& out) {
    const agents::LogFormat* log = agents::of(agent).log;
    if (!log) return;
    if (log->nested) {
        std::set<DirId> ancestors;
        walk(dir.native(), agent, out, ancestors);
        return;
    }
    const std::string& top_path = dir.native();
    util::Dir top(top_path);
    if (!top) return;
    while (const dirent* entry = top.next()) {
        if (!top.is_directory(entry)) continue;
        std::string sub_path = top_path + '/' + entry->d_name;
        util::Dir sub(sub_path);
        if (!sub) continue;
        while (const dirent* file = sub.next())
            if (util::has_jsonl_extension(file->d_name)) add_log(sub, sub_path, file->d_name, agent, out);
    }
}

void discover_claude(const fs::path& projects_dir, std::vector<DiscoveredFile>& out) {
    discover_logs(projects_dir, models::AgentType::Claude, out);
}

void discover_codex(const fs::path& dir, std::vector<DiscoveredFile>& out) {
    discover_logs(dir, models::AgentType::Codex, out);
}

}  // namespace project_activity
