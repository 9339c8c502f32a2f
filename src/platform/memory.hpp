#pragma once
// Memory calls that differ by system.
#include <cstddef>

namespace platform {

// The last occurrence of c in [p, p + n), or nullptr.
const char* find_last_byte(const char* p, char c, std::size_t n);

// Asks the allocator to return free memory it keeps cached to the system: called after a large
// request body has been dropped, so that a burst of them does not leave the daemon large.
void release_free_memory();

}  // namespace platform
