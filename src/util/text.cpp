#include "util/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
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
    std::string out;
    to_lower_unicode(to_utf8_lossy(s), out);
    return out;
}

void to_lower_unicode(std::string_view valid_utf8, std::string& out) {
    out.clear();
    // ICU takes 32-bit lengths: longer text goes in pieces cut between characters.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    std::string_view rest = valid_utf8;
    while (!rest.empty()) {
        std::size_t n = rest.size();
        if (n > kPiece) {
            n = kPiece;
            while (n > 0 && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80) --n;
        }
        std::string_view piece = rest.substr(0, n);
        std::size_t before = out.size();
        icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(piece.size()));
        UErrorCode err = U_ZERO_ERROR;
        icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())), sink,
                                  nullptr, err);
        if (U_FAILURE(err)) {  // the text as it is rather than none
            out.resize(before);
            out.append(piece);
        }
        rest.remove_prefix(n);
    }
}

}  // namespace util
