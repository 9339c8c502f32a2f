#include "search/matcher.hpp"

#include <cstdint>
#include <cstring>

#include "util/text.hpp"

namespace search {

bool is_ascii(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ULL) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

bool may_fold_to_ascii(std::string_view s) {
    // Both start with a byte beyond ASCII: runs of ASCII are passed over eight bytes at a time,
    // and only the bytes beyond it are looked at (a find stopping at the lead byte 0xE2 of every
    // dash, quote and arrow would be slow).
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = p[i];
        if (c == 0xC4 && i + 1 < n && p[i + 1] == 0xB0) return true;                        // U+0130
        if (c == 0xE2 && i + 2 < n && p[i + 1] == 0x84 && p[i + 2] == 0xAA) return true;  // U+212A
        ++i;
    }
    return false;
}

Matcher::Matcher(std::string_view q) : q_lower_(util::to_lower_unicode(q)), q_ascii_(is_ascii(q_lower_)) {}

bool Matcher::contains(std::string_view hay, bool checked_ascii_folding) {
    if (q_lower_.empty()) return true;
    if (q_ascii_) {
        if (checked_ascii_folding || !may_fold_to_ascii(hay)) {
            ascii_lower(hay, scratch_);
            return scratch_.find(q_lower_) != std::string::npos;
        }
    } else if (is_ascii(hay)) {
        return false;  // ASCII folds to ASCII, and the query does not
    }
    util::to_lower_unicode(hay, scratch_);
    return scratch_.find(q_lower_) != std::string::npos;
}

void Matcher::ascii_lower(std::string_view in, std::string& out) {
    out.resize(in.size());
    const char* src = in.data();
    char* dst = out.data();
    for (std::size_t i = 0; i < in.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(src[i]);
        dst[i] = static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c + 32 : c);
    }
}

}  // namespace search
