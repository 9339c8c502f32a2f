#pragma once
// Giving memory the daemon has freed back to the system.

namespace platform {

// Asks the allocator to return free memory it keeps cached to the system: called after a large
// request body has been dropped, so that a burst of them does not leave the daemon large.
void release_free_memory();

}  // namespace platform
