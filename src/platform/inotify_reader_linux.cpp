#include "platform/inotify_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

std::optional<InotifyReader> InotifyReader::open() {
    util::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) return std::nullopt;
    return InotifyReader(std::move(fd));
}

int InotifyReader::add(const std::string& path, std::uint32_t mask) {
    return ::inotify_add_watch(fd_.get(), path.c_str(), mask);
}

void InotifyReader::remove(int wd) { ::inotify_rm_watch(fd_.get(), wd); }

bool InotifyReader::wait(std::chrono::milliseconds timeout) {
    pollfd p{fd_.get(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(timeout.count(), 0, 3'600'000)));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

bool InotifyReader::drain(const std::function<void(const inotify_event&)>& on_event) {
    bool overflowed = false;
    alignas(inotify_event) char buf[16384];
    for (;;) {
        ssize_t got = ::read(fd_.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // EAGAIN: nothing more
        for (char* at = buf; at < buf + got;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(at);
            at += sizeof(inotify_event) + ev->len;
            if (ev->mask & IN_Q_OVERFLOW) overflowed = true;
            else on_event(*ev);
        }
    }
    return overflowed;
}

}  // namespace platform
