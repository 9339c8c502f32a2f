#pragma once
// Linux only (included by the *_linux.cpp watches): the one reader of inotify events behind both
// the session-log watch and the repository watch, so that reading the queue, and losing events
// when it overflows, is handled in one place.
#include <sys/inotify.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "util/unique_fd.hpp"

namespace platform {

class InotifyReader {
public:
    // Nothing when the system gives no more inotify instances.
    static std::optional<InotifyReader> open();

    // A watch descriptor, or -1 with errno set.
    int add(const std::string& path, std::uint32_t mask);
    void remove(int wd);

    // Waits up to `timeout` for events; whether any are queued.
    bool wait(std::chrono::milliseconds timeout);

    // Hands every event queued now to `on_event`, in order. Returns true when the queue overflowed
    // since the last read: events were lost, and whatever was watched must be read again. The
    // overflow itself is not handed on.
    bool drain(const std::function<void(const inotify_event&)>& on_event);

private:
    explicit InotifyReader(util::UniqueFd fd) : fd_(std::move(fd)) {}
    util::UniqueFd fd_;
};

}  // namespace platform
