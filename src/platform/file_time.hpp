#pragma once
// File times in nanoseconds since the epoch; the stat fields that hold them are named per system.
#include <sys/stat.h>

#include <cstdint>

namespace platform {

std::int64_t mtime_ns(const struct stat& st);
std::int64_t ctime_ns(const struct stat& st);

}  // namespace platform
