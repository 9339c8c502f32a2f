/*
 * Hands both calls to C library extensions; where glibc is absent, releasing memory does nothing.
 */
#include "platform/memory.hpp"

#include <cstring>
#include <malloc.h>

namespace platform {

const char* find_last_byte(const char* p, char c, std::size_t n) {
    return static_cast<const char*>(::memrchr(p, static_cast<unsigned char>(c), n));
}

void release_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace platform
