#pragma once
// The size of the system's queue of file notifications per watch instance, where it has one.
#include <optional>

namespace platform {

// Linux: inotify's max_queued_events. None where the system keeps no such queue (macOS's kqueue
// reports each file's state, not a queue of events) or will not say.
std::optional<long> notify_queue_limit();

}  // namespace platform
