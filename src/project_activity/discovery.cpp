// Finding the agents' log files. Listed with POSIX directory reads and looked at relative to the
// open directory: a refresh with nothing new costs little more than this listing, and resolving
// every long path from the root (or splitting it into components) would cost several times more.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <string_view>

#include "project_activity.hpp"

namespace project_activity {

namespace fs = std::filesystem;

namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

Dir open_dir(const std::string& path) { return Dir(::opendir(path.c_str())); }

// The file name's extension is exactly "jsonl": a name like ".jsonl" has none.
bool has_jsonl_extension(std::string_view name) { return name.size() > 6 && name.ends_with(".jsonl"); }

bool is_dot(std::string_view name) { return name == "." || name == ".."; }

// Whether an entry is a directory, following links as a path lookup would.
bool is_directory(DIR* dir, const dirent* entry) {
    if (entry->d_type == DT_DIR) return true;
    if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) return false;
    struct stat st {};
    return ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// A log goes on the list only as a regular file (through links), with the size seen here.
void add_log(DIR* dir, const std::string& dir_path, const char* name, models::AgentType agent,
             std::vector<DiscoveredFile>& out) {
    struct stat st {};
    if (::fstatat(::dirfd(dir), name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return;
    std::string path;
    path.reserve(dir_path.size() + 1 + std::char_traits<char>::length(name));
    path += dir_path;
    path += '/';
    path += name;
    out.push_back({std::move(path), agent, static_cast<std::uint64_t>(st.st_size)});
}

struct DirId {
    dev_t dev;
    ino_t ino;
    bool operator<(const DirId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

void walk_codex(const std::string& dir_path, std::vector<DiscoveredFile>& out, std::set<DirId>& ancestors) {
    Dir dir = open_dir(dir_path);
    if (!dir) return;
    struct stat st {};
    if (::fstat(::dirfd(dir.get()), &st) != 0) return;
    DirId id{st.st_dev, st.st_ino};
    // A link to a directory we are already inside would recurse without end.
    if (!ancestors.insert(id).second) return;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (is_dot(name)) continue;
        if (is_directory(dir.get(), entry)) {
            walk_codex(dir_path + '/' + entry->d_name, out, ancestors);
        } else if (has_jsonl_extension(name)) {
            add_log(dir.get(), dir_path, entry->d_name, models::AgentType::Codex, out);
        }
    }
    ancestors.erase(id);
}

}  // namespace

void discover_claude(const fs::path& projects_dir, std::vector<DiscoveredFile>& out) {
    const std::string& top_path = projects_dir.native();
    Dir top = open_dir(top_path);
    if (!top) return;
    while (const dirent* entry = ::readdir(top.get())) {
        if (is_dot(entry->d_name) || !is_directory(top.get(), entry)) continue;
        std::string sub_path = top_path + '/' + entry->d_name;
        Dir sub = open_dir(sub_path);
        if (!sub) continue;
        while (const dirent* file = ::readdir(sub.get()))
            if (has_jsonl_extension(file->d_name)) add_log(sub.get(), sub_path, file->d_name, models::AgentType::Claude, out);
    }
}

void discover_codex(const fs::path& dir, std::vector<DiscoveredFile>& out) {
    std::set<DirId> ancestors;
    walk_codex(dir.native(), out, ancestors);
}

}  // namespace project_activity
