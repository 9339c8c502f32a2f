#pragma once
#include <cstdint>

namespace platform {

// Raises the soft limit on open descriptors to the hard limit, capped at what the system accepts
// for one process. macOS starts programs at 256, which per-core event loops, the store's pool,
// kept-alive clients and the scanners can reach. Returns the soft limit in force afterwards.
std::uint64_t raise_open_file_limit();

// The most this system lets a process ask for, whatever its hard limit says.
std::uint64_t open_files_ceiling();

}  // namespace platform
