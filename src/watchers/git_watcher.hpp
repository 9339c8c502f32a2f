#pragma once
// The repository monitor: the git state of every registered repository, rebuilt every 10 seconds.
#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "models.hpp"
#include "platform/repo_watch.hpp"
#include "store.hpp"
#include "util/result.hpp"

namespace git_watcher {

// Registered paths in the order the store returns them; empty on any store error.
std::vector<std::string> get_watched_repos(store::Pool& db);

// The state of the repository at exactly this path (no search upwards); the error carries
// libgit2's message.
util::Result<models::RepoState> read_repo_state(const std::string& path);

// One cycle: read every registered repository, logging a warning for each unreadable one.
std::vector<models::RepoState> refresh(store::Pool& db);

// The files outside a repository that can change its state unseen by its watch (the user's and
// the system's git configuration, ignore and attribute files, and those its configuration names),
// each as its status stamp; nothing where the watch cannot vouch for the rest: a repository with
// submodules, whose own repositories lie in .git/modules, or one that cannot be opened.
std::optional<std::vector<std::string>> outside_stamps(const std::string& path);

// The cycles of the watcher: a repository is read again when its watch saw a change (or it has
// none, or its last read failed). Every `full_every` it is also read whatever the watch says,
// unless the watch is sound: then only what the watch cannot see (outside_stamps) is looked at,
// and the repository read only when that changed.
class Monitor {
public:
    explicit Monitor(std::chrono::steady_clock::duration full_every = std::chrono::minutes(5))
        : full_every_(full_every) {}
    // One cycle, with refresh()'s answer and warnings.
    std::vector<models::RepoState> refresh(store::Pool& db);
    // How many repository reads the cycles have made.
    std::uint64_t reads() const { return reads_; }

private:
    struct Repo {
        std::unique_ptr<platform::RepoWatch> watch;
        std::optional<util::Result<models::RepoState>> state;
        std::chrono::steady_clock::time_point read_at;  // of the last full read or look outside
        std::optional<std::vector<std::string>> outside;  // as stamped before the last read
    };
    std::chrono::steady_clock::duration full_every_;
    std::unordered_map<std::string, Repo> repos_;
    std::uint64_t reads_ = 0;
};

// Rebuilds the repository list every 10 seconds, forever. Runs on the calling thread.
[[noreturn]] void watch(std::shared_ptr<SharedList<models::RepoState>> repos, std::shared_ptr<store::Pool> db);

}  // namespace git_watcher
