#include "platform/open_files.hpp"

namespace platform {

// Linux takes up to its hard limit (often a million); programs the daemon starts inherit the
// soft limit, and some of them walk every possible descriptor, so it stays at a common size.
std::uint64_t open_files_ceiling() { return 65536; }

}  // namespace platform
