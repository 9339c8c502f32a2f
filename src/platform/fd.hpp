#pragma once
// Descriptors that stay out of the programs the daemon and its tests start.
#include <sys/types.h>

#include <cstddef>

namespace platform {

// pipe() with both ends close-on-exec. Returns 0, or the errno value. Atomic where the system
// can do it in one call; elsewhere a fork in another thread between the two steps may inherit them.
int open_pipe(int fds[2]);

// A close-on-exec stream socket whose writes to a closed peer fail with EPIPE instead of raising
// SIGPIPE when sent with send_nosignal. Returns -1 and sets errno on failure.
int open_stream_socket(int family);
ssize_t send_nosignal(int fd, const void* data, std::size_t size);

// Whether the peer of a connected stream socket has closed its side, even while bytes it sent
// before are still waiting to be read (a TLS client's close_notify, say). Does not block.
bool peer_has_closed(int fd);

// Closes (or marks close-on-exec) every descriptor from 3 up except keep; max_fd bounds the
// search where the system has no range call. Async-signal-safe: runs between fork and exec.
void close_inherited(int keep, int max_fd);

}  // namespace platform
