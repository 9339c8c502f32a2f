#include "platform/repo_watch.hpp"

namespace platform {

// No watch here yet: every cycle reads the repository in full.
std::unique_ptr<RepoWatch> watch_repo(const std::string&) { return nullptr; }

}  // namespace platform
