// UTF-8 checks and cuts that need no Unicode tables, so that the platform layer can use them
// without ICU.
#include "util/text.hpp"

namespace util {
namespace {

// Bytes at s[i] that start a valid sequence but end before it is complete (at least 1): the unit
// that one U+FFFD replaces.
std::size_t maximal_subpart(std::string_view s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t len = 1;
    while (len <= need && i + len < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i + len]);
        if (b < lo || b > hi) break;
        lo = 0x80;
        hi = 0xBF;
        ++len;
    }
    return len;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    std::size_t n = s.size();
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        if (i + 1 < n && (b(i + 1) & 0xC0) == 0x80) return 2;
        return 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (i + 2 >= n) return 0;
        unsigned char c1 = b(i + 1);
        if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
        if (c == 0xE0 && c1 < 0xA0) return 0;
        if (c == 0xED && c1 > 0x9F) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (i + 3 >= n) return 0;
        unsigned char c1 = b(i + 1);
        if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
        if (c == 0xF0 && c1 < 0x90) return 0;
        if (c == 0xF4 && c1 > 0x8F) return 0;
        return 4;
    }
    return 0;
}

// Valid runs are copied whole; each broken sequence becomes one U+FFFD. The whole-text check
// (is_valid_utf8) lives with the Unicode code: the platform layer links this file alone.
std::string to_utf8_lossy(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t run = i;
        while (run < s.size()) {
            // ASCII runs dominate paths and log text.
            unsigned long long w;
            if (run + 8 <= s.size() && (__builtin_memcpy(&w, s.data() + run, 8), !(w & 0x8080808080808080ULL))) {
                run += 8;
                continue;
            }
            const std::size_t len = utf8_sequence_length(s, run);
            if (len == 0) break;
            run += len;
        }
        out.append(s.substr(i, run - i));
        if (run == s.size()) break;
        i = run + maximal_subpart(s, run);
        out.append("\xEF\xBF\xBD");
    }
    return out;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string_view truncate_chars(std::string_view s, std::size_t max_chars) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (n == max_chars) return s.substr(0, i);
            ++n;
        }
    }
    return s;
}

bool is_char_boundary(std::string_view s, std::size_t i) {
    if (i == 0 || i == s.size()) return true;
    if (i > s.size()) return false;
    return (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

}  // namespace util
