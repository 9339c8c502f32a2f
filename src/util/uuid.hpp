#pragma once
#include <string>

namespace util {

// Random version-4 UUID, hyphenated lower case (36 characters).
std::string uuid_v4();
// Random version-4 UUID as 32 lower-case hexadecimal digits.
std::string uuid_v4_simple();

}  // namespace util
