#pragma once
// Overflowing the system's queue of file notifications (Linux), for the tests of what a watch does
// once events are lost.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "platform/notify_queue.hpp"
#include "util/unique_fd.hpp"

namespace support {

// Fills the queue of every inotify instance watching both files past its end: alternate one-byte
// appends, so that no two events in a row are alike and merged. False where the queue's size
// cannot be read or is too large to fill in a test.
inline bool overflow_notify_queue(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto queue = platform::notify_queue_limit();
    if (!queue || *queue > (1 << 20)) return false;
    long limit = *queue;
    util::UniqueFd fa(::open(a.c_str(), O_WRONLY | O_APPEND)), fb(::open(b.c_str(), O_WRONLY | O_APPEND));
    if (!fa || !fb) return false;
    for (long i = 0; i < limit + 16; ++i)
        if (::write(i % 2 ? fa.get() : fb.get(), "x", 1) != 1) return false;
    return true;
}

}  // namespace support
