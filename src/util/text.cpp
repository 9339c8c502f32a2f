#include "util/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace util {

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

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // ASCII runs dominate log text.
        while (i + 8 <= s.size()) {
            unsigned long long w;
            __builtin_memcpy(&w, s.data() + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= s.size()) break;
        std::size_t len = utf8_sequence_length(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = utf8_sequence_length(s, i);
        if (len) {
            out.append(s.substr(i, len));
            i += len;
            continue;
        }
        // Skip the maximal prefix of a valid sequence, then emit one replacement character.
        int32_t pos = static_cast<int32_t>(i);
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
        (void)c;
        i = static_cast<std::size_t>(pos);
        out.append("\xEF\xBF\xBD");
    }
    return out;
}

namespace {
bool is_ws_at(std::string_view s, std::size_t i, std::size_t& len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        len = 1;
        return c == ' ' || (c >= 0x09 && c <= 0x0D);
    }
    len = utf8_sequence_length(s, i);
    if (!len) {
        len = 1;
        return false;
    }
    int32_t pos = static_cast<int32_t>(i);
    UChar32 cp;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), cp);
    return cp >= 0 && u_hasBinaryProperty(cp, UCHAR_WHITE_SPACE);
}
}  // namespace

std::string_view trim_unicode(std::string_view s) {
    std::size_t start = 0, len = 0;
    while (start < s.size() && is_ws_at(s, start, len)) start += len;
    std::size_t end = s.size();
    while (end > start) {
        std::size_t p = end - 1;
        while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
        if (!is_ws_at(s, p, len) || p + len != end) break;
        end = p;
    }
    return s.substr(start, end - start);
}

std::string to_lower_unicode(std::string_view s) {
    bool ascii = true;
    for (unsigned char c : s)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {
        std::string out(s);
        for (auto& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    std::string valid = to_utf8_lossy(s);
    UErrorCode err = U_ZERO_ERROR;
    int32_t ulen = 0;
    u_strFromUTF8(nullptr, 0, &ulen, valid.data(), static_cast<int32_t>(valid.size()), &err);
    err = U_ZERO_ERROR;
    std::vector<UChar> src(static_cast<std::size_t>(ulen) + 1);
    u_strFromUTF8(src.data(), ulen + 1, &ulen, valid.data(), static_cast<int32_t>(valid.size()), &err);
    if (U_FAILURE(err)) return valid;
    std::vector<UChar> dst(static_cast<std::size_t>(ulen) * 3 + 16);
    err = U_ZERO_ERROR;
    int32_t dlen = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), ulen, "", &err);
    if (U_FAILURE(err)) return valid;
    std::string out(static_cast<std::size_t>(dlen) * 4 + 4, '\0');
    int32_t olen = 0;
    err = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &olen, dst.data(), dlen, &err);
    if (U_FAILURE(err)) return valid;
    out.resize(static_cast<std::size_t>(olen));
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
