#pragma once
// The repository monitor: the git state of every registered repository, rebuilt every 10 seconds.
#include <memory>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "models.hpp"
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

// Rebuilds the repository list every 10 seconds, forever. Runs on the calling thread.
[[noreturn]] void watch(std::shared_ptr<SharedList<models::RepoState>> repos, std::shared_ptr<store::Pool> db);

}  // namespace git_watcher
