#pragma once
#include <cstddef>

namespace platform {

// The last occurrence of c in [p, p + n), or nullptr (memrchr, which only glibc has).
const char* find_last_byte(const char* p, char c, std::size_t n);

}  // namespace platform
