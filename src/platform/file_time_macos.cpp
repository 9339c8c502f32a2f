#include "platform/file_time.hpp"

namespace platform {

std::int64_t mtime_ns(const struct stat& st) {
    return std::int64_t(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
}

std::int64_t ctime_ns(const struct stat& st) {
    return std::int64_t(st.st_ctimespec.tv_sec) * 1000000000 + st.st_ctimespec.tv_nsec;
}

}  // namespace platform
