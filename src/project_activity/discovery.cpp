// Finding the agents' log files.
#include <sys/stat.h>

#include <set>

#include "project_activity.hpp"

namespace project_activity {

namespace fs = std::filesystem;

namespace {

// The file name's extension is exactly "jsonl": a name like ".jsonl" has none. Worked out on the
// text, since splitting a long path into components costs more than listing the directory.
bool has_jsonl_extension(const fs::path& p) {
    std::string_view name = p.native();
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return name.size() > 6 && name.ends_with(".jsonl");
}

struct DirId {
    dev_t dev;
    ino_t ino;
    bool operator<(const DirId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

void walk_codex(const fs::path& dir, std::vector<DiscoveredFile>& out, std::set<DirId>& ancestors) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return;
    DirId id{st.st_dev, st.st_ino};
    // A link to a directory we are already inside would recurse without end.
    if (!ancestors.insert(id).second) return;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code type_ec;
            if (it->is_directory(type_ec)) {
                walk_codex(it->path(), out, ancestors);
            } else if (has_jsonl_extension(it->path())) {
                out.push_back({it->path(), models::AgentType::Codex});
            }
        }
    }
    ancestors.erase(id);
}

}  // namespace

void discover_claude(const fs::path& projects_dir, std::vector<DiscoveredFile>& out) {
    std::error_code ec;
    fs::directory_iterator it(projects_dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        std::error_code type_ec;
        if (!it->is_directory(type_ec)) continue;
        std::error_code sub_ec;
        fs::directory_iterator sub(it->path(), sub_ec);
        if (sub_ec) continue;
        for (; sub != fs::directory_iterator(); sub.increment(sub_ec)) {
            if (sub_ec) break;
            if (has_jsonl_extension(sub->path())) out.push_back({sub->path(), models::AgentType::Claude});
        }
    }
}

void discover_codex(const fs::path& dir, std::vector<DiscoveredFile>& out) {
    std::set<DirId> ancestors;
    walk_codex(dir, out, ancestors);
}

}  // namespace project_activity
