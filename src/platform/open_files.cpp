/*
 * Lifts the soft descriptor limit to the smaller of hard limit and ceiling, and never lowers it.
 */
#include "platform/open_files.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace platform {

std::uint64_t raise_open_file_limit() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    // With a hard limit of 4096 and a ceiling of 65536, the target is 4096.
    rlim_t target = lim.rlim_max == RLIM_INFINITY ? rlim_t(open_files_ceiling())
                                                  : std::min<rlim_t>(lim.rlim_max, open_files_ceiling());
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < target) {
        struct rlimit raised = lim;
        raised.rlim_cur = target;
        // If the raise is refused, lim keeps the old values, so the result is still the limit in
        // force.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : std::uint64_t(lim.rlim_cur);
}

}  // namespace platform
