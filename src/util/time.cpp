#include "util/time.hpp"

#include <fmt/format.h>

namespace util {
namespace {

using namespace std::chrono;

struct Parts {
    year_month_day ymd;
    hh_mm_ss<nanoseconds> tod;
};

Parts split(Timestamp t) {
    auto day = floor<days>(t);
    return {year_month_day{day}, hh_mm_ss<nanoseconds>{t - day}};
}

std::string base(const Parts& p) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(p.ymd.year()), unsigned(p.ymd.month()),
                       unsigned(p.ymd.day()), p.tod.hours().count(), p.tod.minutes().count(),
                       p.tod.seconds().count());
}

std::string fraction(nanoseconds sub) {
    auto ns = sub.count();
    if (ns == 0) return {};
    if (ns % 1000000 == 0) return fmt::format(".{:03}", ns / 1000000);
    if (ns % 1000 == 0) return fmt::format(".{:06}", ns / 1000);
    return fmt::format(".{:09}", ns);
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

std::string format_rfc3339_z(Timestamp t) {
    auto p = split(t);
    return base(p) + fraction(p.tod.subseconds()) + "Z";
}

std::string format_rfc3339_offset(Timestamp t) {
    auto p = split(t);
    return base(p) + fraction(p.tod.subseconds()) + "+00:00";
}

std::string format_log_timestamp(Timestamp t) {
    auto p = split(t);
    return base(p) + fmt::format(".{:06}Z", p.tod.subseconds().count() / 1000);
}

std::string format_date(sys_days d) {
    year_month_day ymd{d};
    return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

std::string format_date(Timestamp t) { return format_date(floor<days>(t)); }

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
    int y, mo, d, h, mi, se;
    if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
        s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    size_t pos = 19;
    long long frac = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        int n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (n < 9) {
                frac = frac * 10 + (s[pos] - '0');
                ++n;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
        for (; n < 9; ++n) frac *= 10;
    }
    if (pos >= s.size()) return std::nullopt;
    int offset_min = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    if (mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 60) return std::nullopt;
    year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    if (!ymd.ok()) return std::nullopt;
    if (se == 60) se = 59;  // leap second: clamp like most parsers' UTC view
    const sys_seconds whole = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - minutes{offset_min};
    // Nanoseconds since 1970 reach only the years 1678 to 2261: a time beyond is no time at all
    // rather than an overflow.
    if (whole <= floor<seconds>(Timestamp::min()) || whole >= floor<seconds>(Timestamp::max())) return std::nullopt;
    return Timestamp(whole) + nanoseconds{frac};
}

Timestamp now() { return time_point_cast<nanoseconds>(system_clock::now()); }

}  // namespace util
