#include "platform/child_exit.hpp"

#include <fcntl.h>
#include <sys/event.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fd.hpp"
#include "util/os_error.hpp"

namespace platform {

util::Result<util::UniqueFd> watch_child_exit(pid_t pid) {
    // A kqueue polls readable once one of its events is pending: here, the child's exit.
    util::UniqueFd kq(::kqueue());
    if (!kq) return util::os_error(errno, "kqueue");
    if (::fcntl(kq.get(), F_SETFD, FD_CLOEXEC) != 0) return util::os_error(errno, "fcntl kqueue");
    struct kevent change {};
    EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
    if (::kevent(kq.get(), &change, 1, nullptr, 0, nullptr) == 0) return kq;
    if (errno != ESRCH) return util::os_error(errno, "kevent EVFILT_PROC " + std::to_string(pid));
    // Ended already (a zombie cannot be watched): a pipe without a writer reads as ended at once.
    int fds[2];
    if (int err = open_pipe(fds); err != 0) return util::os_error(err, "pipe");
    ::close(fds[1]);
    return util::UniqueFd(fds[0]);
}

}  // namespace platform
