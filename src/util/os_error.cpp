#include "util/os_error.hpp"

#include <cstring>

namespace util {
namespace {

// strerror_r is the XSI one (int) or, in glibc with _GNU_SOURCE, the GNU one that may return a
// static text instead of filling buf; the overload taken tells which.
[[maybe_unused]] const char* error_text(int rc, const char* buf) { return rc == 0 ? buf : "Unknown error"; }
[[maybe_unused]] const char* error_text(const char* text, const char*) { return text; }

}  // namespace

std::string os_error_text(int err) {
    char buf[256];
    const char* text = error_text(::strerror_r(err, buf, sizeof buf), buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace util
