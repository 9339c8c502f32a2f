#include "project_activity/report.hpp"

#include <cstdio>
#include <string>

#include "logging.hpp"

namespace project_activity {

void report_failure(std::string_view step, std::string_view why) noexcept {
    try {
        logging::warn("mosswell_daemon::project_activity", "usage refresh: " + std::string(step) + ": " + std::string(why));
    } catch (const std::exception&) {
        std::fputs("usage refresh: a step failed and could not be logged\n", stderr);
    }
}

}  // namespace project_activity
