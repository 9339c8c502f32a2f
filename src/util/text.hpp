#pragma once
// Unicode helpers: trimming, full lower-casing, validation and cutting by characters.
#include <cstddef>
#include <string>
#include <string_view>

namespace util {

bool is_valid_utf8(std::string_view s);
// Replaces every invalid UTF-8 sequence with U+FFFD (one per maximal invalid subpart).
std::string to_utf8_lossy(std::string_view s);
// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_unicode(std::string_view s);
// Full Unicode lower-case mapping (root locale); ASCII input takes a fast path.
std::string to_lower_unicode(std::string_view s);
// The same for valid UTF-8, into `out` (replaced): callers that lower-case much text one piece
// after another keep the memory.
void to_lower_unicode(std::string_view valid_utf8, std::string& out);
// Number of Unicode scalar values in valid UTF-8.
std::size_t char_count(std::string_view s);
// The first max_chars characters of valid UTF-8, never splitting a character.
std::string_view truncate_chars(std::string_view s, std::size_t max_chars);
// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);
bool is_char_boundary(std::string_view s, std::size_t i);

}  // namespace util
