#include "platform/memory.hpp"

#include <cstring>

namespace platform {

const char* find_last_byte(const char* p, char c, std::size_t n) {
    return static_cast<const char*>(::memrchr(p, static_cast<unsigned char>(c), n));
}

}  // namespace platform
