#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace util {

// Decodes standard-alphabet base64 with canonical "=" padding. Anything else fails: white space,
// a missing or extra "=", characters outside the alphabet, or non-zero bits after the last byte.
std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace util
