/*
 * Reads the limit from procfs afresh on each call.
 */
#include "platform/notify_queue.hpp"

#include <fstream>

namespace platform {

std::optional<long> notify_queue_limit() {
    std::ifstream file("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    // A missing file, unparsable text and a non-positive number all give nullopt.
    if (!(file >> limit) || limit <= 0) return std::nullopt;
    return limit;
}

}  // namespace platform
