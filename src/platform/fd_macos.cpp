#include "platform/fd.hpp"

#include <fcntl.h>
#include <sys/event.h>
#include <sys/socket.h>
#include <sys/time.h>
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

// kqueue reports the peer's close as EV_EOF on the read filter, whatever is still buffered.
bool peer_has_closed(int fd) {
    int kq = ::kqueue();
    if (kq < 0) return false;
    struct kevent change;
    EV_SET(&change, static_cast<uintptr_t>(fd), EVFILT_READ, EV_ADD, 0, 0, nullptr);
    struct kevent got;
    const timespec none{0, 0};
    int n;
    do n = ::kevent(kq, &change, 1, &got, 1, &none);
    while (n < 0 && errno == EINTR);
    ::close(kq);
    return n > 0 && (got.flags & EV_ERROR) == 0 && (got.flags & EV_EOF) != 0;
}

void close_inherited(int keep, int max_fd) {
    for (int fd = 3; fd < max_fd; ++fd)
        if (fd != keep) ::close(fd);
}

}  // namespace platform
