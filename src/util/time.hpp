#pragma once
// Date-time text. Two forms exist and must not be mixed up: answers built from records use the
// "Z" form, the local store (and so the task board) uses the "+00:00" form.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace util {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 UTC with suffix Z; fraction only when non-zero, as 3, 6 or 9 digits.
std::string format_rfc3339_z(Timestamp t);
// RFC 3339 UTC with offset +00:00; fraction with the fewest of 0/3/6/9 digits.
std::string format_rfc3339_offset(Timestamp t);
// Log line time stamp: always 6 fraction digits and Z.
std::string format_log_timestamp(Timestamp t);
// Calendar date YYYY-MM-DD in UTC.
std::string format_date(Timestamp t);
std::string format_date(std::chrono::sys_days d);

// Parses RFC 3339 ("2025-03-01T09:15:02.5+02:00", "...Z", lower-case t/z accepted).
std::optional<Timestamp> parse_rfc3339(std::string_view text);

Timestamp now();

}  // namespace util
