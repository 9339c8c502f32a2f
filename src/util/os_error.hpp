#pragma once
#include <string>

namespace util {

// A system error as users of the API see it: "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace util
