#include "util/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

#include <simdjson.h>

namespace util {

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

// simdjson's validator checks many bytes at a time with the processor's vector units.
bool is_valid_utf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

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

}  // namespace util
