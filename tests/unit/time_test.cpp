#include <gtest/gtest.h>

#include "util/time.hpp"

namespace {

using namespace std::chrono;

util::Timestamp at(long long seconds, long long nanos) {
    return util::Timestamp{} + std::chrono::seconds(seconds) + nanoseconds(nanos);
}

TEST(TimeFormat, BothFormsPickTheFewestFractionDigits) {
    struct Case {
        long long nanos;
        const char* z;
        const char* offset;
    } cases[] = {
        {0, "2025-03-01T09:15:02Z", "2025-03-01T09:15:02+00:00"},
        {123000000, "2025-03-01T09:15:02.123Z", "2025-03-01T09:15:02.123+00:00"},
        {120000000, "2025-03-01T09:15:02.120Z", "2025-03-01T09:15:02.120+00:00"},
        {123456000, "2025-03-01T09:15:02.123456Z", "2025-03-01T09:15:02.123456+00:00"},
        {1000, "2025-03-01T09:15:02.000001Z", "2025-03-01T09:15:02.000001+00:00"},
        {123456789, "2025-03-01T09:15:02.123456789Z", "2025-03-01T09:15:02.123456789+00:00"},
        {1, "2025-03-01T09:15:02.000000001Z", "2025-03-01T09:15:02.000000001+00:00"},
    };
    const long long base = 1740820502;  // 2025-03-01T09:15:02Z
    for (const auto& c : cases) {
        EXPECT_EQ(util::format_rfc3339_z(at(base, c.nanos)), c.z) << c.nanos;
        EXPECT_EQ(util::format_rfc3339_offset(at(base, c.nanos)), c.offset) << c.nanos;
    }
}

TEST(TimeFormat, LogStampAlwaysHasSixDigitsAndDatesAreUtc) {
    EXPECT_EQ(util::format_log_timestamp(at(0, 0)), "1970-01-01T00:00:00.000000Z");
    EXPECT_EQ(util::format_log_timestamp(at(0, 999999999)), "1970-01-01T00:00:00.999999Z");
    EXPECT_EQ(util::format_date(at(1740787199, 0)), "2025-02-28");
}

TEST(TimeParse, AcceptsOffsetsAndRejectsGarbage) {
    EXPECT_EQ(util::parse_rfc3339("2025-03-01T09:15:02Z"), at(1740820502, 0));
    EXPECT_EQ(util::parse_rfc3339("2025-03-01T09:15:02.5Z"), at(1740820502, 500000000));
    EXPECT_EQ(util::parse_rfc3339("2025-03-01T07:15:02-02:00"), at(1740820502, 0));
    EXPECT_EQ(util::parse_rfc3339("2025-03-01T23:30:00-02:00"), util::parse_rfc3339("2025-03-02T01:30:00Z"));
    for (const char* bad : {"", "2025-03-01", "2025-13-01T00:00:00Z", "2025-02-30T00:00:00Z",
                            "2025-03-01T09:15:02", "2025-03-01T09:15:02.Z", "2025-03-01T09:15:02Zjunk",
                            // Beyond the nanosecond range: these once overflowed into some other time.
                            "4052-12-01T12:00:00+02:00", "9999-12-31T23:59:59Z", "1600-01-01T00:00:00Z"})
        EXPECT_FALSE(util::parse_rfc3339(bad).has_value()) << bad;
    EXPECT_EQ(util::parse_rfc3339("2261-12-31T23:59:59.999999999Z"), at(9214646399, 999999999));
    EXPECT_EQ(util::parse_rfc3339("1700-01-01T00:00:00Z"), at(-8520336000, 0));
}

}  // namespace
