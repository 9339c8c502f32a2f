#pragma once
// Appends JSON text directly, for answers hot enough that building a value tree first shows.
// Callers write object members in ascending byte order themselves.
#include <optional>
#include <string>
#include <string_view>

namespace util {

// A JSON string literal; invalid UTF-8 is replaced by U+FFFD.
void append_json_string(std::string& out, std::string_view text);
// A JSON string literal, or null when absent.
void append_json_string(std::string& out, const std::optional<std::string>& text);
inline void append_json_string(std::string& out, const std::string& text) {
    append_json_string(out, std::string_view(text));
}
inline void append_json_string(std::string& out, const char* text) { append_json_string(out, std::string_view(text)); }

}  // namespace util
