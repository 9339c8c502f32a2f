/*
 * Scans backwards by hand and leaves cache release to the malloc zones.
 */
#include "platform/memory.hpp"

#include <malloc/malloc.h>

namespace platform {

const char* find_last_byte(const char* p, char c, std::size_t n) {
    // i stays one past the tested byte, so the unsigned counter ends at 0 without wrapping.
    for (std::size_t i = n; i > 0; --i)
        if (p[i - 1] == c) return p + i - 1;
    return nullptr;
}

void release_free_memory() { ::malloc_zone_pressure_relief(nullptr, 0); }

}  // namespace platform
