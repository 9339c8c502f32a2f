/*
 * Answers nullopt unconditionally, so callers need a path without a limit.
 */
#include "platform/notify_queue.hpp"

namespace platform {

std::optional<long> notify_queue_limit() { return std::nullopt; }

}  // namespace platform
