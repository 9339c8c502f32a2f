#pragma once
// Learning that a child has ended without polling for it: a descriptor that poll() reports
// readable once the child is gone (a pidfd on Linux, a kqueue watching the process on macOS).
#include <sys/types.h>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace platform {

// A descriptor that becomes readable when the child `pid` of this process ends. It does not reap
// the child: its exit status waits for waitpid as before.
util::Result<util::UniqueFd> watch_child_exit(pid_t pid);

}  // namespace platform
