#include "platform/memory.hpp"

#include <malloc/malloc.h>

namespace platform {

void release_free_memory() { ::malloc_zone_pressure_relief(nullptr, 0); }

}  // namespace platform
