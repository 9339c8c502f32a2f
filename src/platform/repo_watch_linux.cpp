#include "platform/repo_watch.hpp"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "platform/inotify_reader.hpp"

namespace platform {
namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// Watches are a shared, limited resource (the editor wants its own); a tree with more directories
// than this is read in full on every cycle instead.
constexpr std::size_t kMaxDirs = 10000;

class DirCloser {
public:
    explicit DirCloser(DIR* dir) : dir_(dir) {}
    ~DirCloser() {
        if (dir_) ::closedir(dir_);
    }
    DirCloser(const DirCloser&) = delete;
    DirCloser& operator=(const DirCloser&) = delete;
    DIR* get() const { return dir_; }

private:
    DIR* dir_;
};

class InotifyRepoWatch final : public RepoWatch {
public:
    InotifyRepoWatch(InotifyReader reader, std::string root) : reader_(std::move(reader)), root_(std::move(root)) {}

    // Watches the working tree, and the parts of .git whose changes show in the state.
    bool start() {
        struct ::stat st {};
        std::string git = root_ + "/.git";
        if (::lstat(git.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        if (!add_tree(root_, Kind::Tree, true)) return false;
        if (!add(git, Kind::Flat, true)) return false;
        if (!add_tree(git + "/refs", Kind::Tree, true)) return false;
        add(git + "/info", Kind::Flat, false);  // optional
        return true;
    }

    bool changed() override {
        // Events were lost: new directories may have gone unwatched, so the watch no longer
        // covers the tree and the repository is read in full until a new watch replaces it.
        if (reader_.drain([this](const inotify_event& ev) { on_event(ev); })) broken_ = true;
        bool result = pending_ || broken_;
        pending_ = false;
        return result;
    }

    bool broken() const override { return broken_; }

private:
    enum class Kind { Tree, Flat };  // Tree: subdirectories are watched as they appear
    struct Dir {
        std::string path;
        Kind kind;
    };

    void on_event(const inotify_event& ev) {
        pending_ = true;
        if (ev.mask & IN_IGNORED) {
            dirs_.erase(ev.wd);
            return;
        }
        auto it = dirs_.find(ev.wd);
        if (it == dirs_.end() || !(ev.mask & IN_ISDIR) || ev.len == 0) return;
        // A directory moved away leaves the paths of the watches below it wrong.
        if (ev.mask & IN_MOVED_FROM) broken_ = true;
        if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) && it->second.kind == Kind::Tree) {
            std::string path = it->second.path + "/" + ev.name;
            if (!add_tree(path, Kind::Tree, false)) broken_ = true;
        }
    }

    // False when the watch could not be set; a directory that is gone already is no failure
    // unless `required`.
    bool add(const std::string& path, Kind kind, bool required) {
        if (dirs_.size() >= kMaxDirs) return false;
        int wd = reader_.add(path, kMask);
        if (wd < 0) return !required && (errno == ENOENT || errno == ENOTDIR);
        dirs_[wd] = Dir{path, kind};
        return true;
    }

    // The directory and every directory below it (links not followed; the top-level .git is
    // watched on its own terms).
    bool add_tree(const std::string& path, Kind kind, bool required) {
        if (!add(path, kind, required)) return false;
        DirCloser dir(::opendir(path.c_str()));
        if (!dir.get()) return !required;
        std::vector<std::string> subdirs;
        while (const dirent* entry = ::readdir(dir.get())) {
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            if (path == root_ && std::strcmp(name, ".git") == 0) continue;
            std::string child = path + "/" + name;
            bool is_dir = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct ::stat st {};
                is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            if (is_dir) subdirs.push_back(std::move(child));
        }
        for (const auto& sub : subdirs)
            if (!add_tree(sub, kind, false)) return false;
        return true;
    }

    InotifyReader reader_;
    std::string root_;
    std::unordered_map<int, Dir> dirs_;
    bool pending_ = true;
    bool broken_ = false;
};

}  // namespace

std::unique_ptr<RepoWatch> watch_repo(const std::string& root) {
    if (root.empty() || root.find('\0') != std::string::npos) return nullptr;
    auto reader = InotifyReader::open();
    if (!reader) return nullptr;
    auto watch = std::make_unique<InotifyRepoWatch>(std::move(*reader), root);
    if (!watch->start()) return nullptr;
    return watch;
}

}  // namespace platform
