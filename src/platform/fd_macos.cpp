#include "platform/fd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

bool set_cloexec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

}  // namespace

int open_pipe(int fds[2]) {
    if (::pipe(fds) != 0) return errno;
    if (!set_cloexec(fds[0]) || !set_cloexec(fds[1])) {
        int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return err;
    }
    return 0;
}

int open_stream_socket(int family) {
    int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    // macOS has no MSG_NOSIGNAL; the socket itself is told not to raise SIGPIPE.
    int on = 1;
    if (!set_cloexec(fd) || ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

ssize_t send_nosignal(int fd, const void* data, std::size_t size) { return ::send(fd, data, size, 0); }

void close_inherited(int keep, int max_fd) {
    for (int fd = 3; fd < max_fd; ++fd)
        if (fd != keep) ::close(fd);
}

}  // namespace platform
