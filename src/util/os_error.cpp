#include "util/os_error.hpp"

#include <cstring>

namespace util {

std::string os_error_text(int err) {
    char buf[256];
    // The GNU strerror_r may return a static text instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    const char* text = ::strerror_r(err, buf, sizeof buf);
#else
    const char* text = ::strerror_r(err, buf, sizeof buf) == 0 ? buf : "Unknown error";
#endif
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace util
