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

// The cycles of the watcher: a repository is read again only when its watch saw a change (or it
// has none, or its last read failed), and in full at least every `full_every` whatever the watch
// says.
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
        std::chrono::steady_clock::time_point read_at;  // of the last full read
    };
    std::chrono::steady_clock::duration full_every_;
    std::unordered_map<std::string, Repo> repos_;
    std::uint64_t reads_ = 0;
};

// Rebuilds the repository list every 10 seconds, forever. Runs on the calling thread.
[[noreturn]] void watch(std::shared_ptr<SharedList<models::RepoState>> repos, std::shared_ptr<store::Pool> db);

}  // namespace git_watcher
