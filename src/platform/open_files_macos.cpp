#include "platform/open_files.hpp"

#include <limits.h>

namespace platform {

// setrlimit refuses more than OPEN_MAX descriptors even when the hard limit is unlimited.
std::uint64_t open_files_ceiling() { return OPEN_MAX; }

}  // namespace platform
