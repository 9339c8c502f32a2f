#pragma once
// One warning line for a step of the usage refresh that failed; the refresh goes on, and what
// was not written is read again by a later one.
#include <exception>
#include <string_view>

namespace project_activity {

void report_failure(std::string_view step, std::string_view why) noexcept;
inline void report_failure(std::string_view step, const std::exception& e) noexcept { report_failure(step, e.what()); }

}  // namespace project_activity
