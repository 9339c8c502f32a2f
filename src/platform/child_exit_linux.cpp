#include "platform/child_exit.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "util/os_error.hpp"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434  // the same number on every architecture
#endif

namespace platform {

util::Result<util::UniqueFd> watch_child_exit(pid_t pid) {
    // A pidfd is close-on-exec from the start, and stays valid for a child not yet reaped.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return util::os_error(errno, "pidfd_open " + std::to_string(pid));
    return util::UniqueFd(fd);
}

}  // namespace platform
