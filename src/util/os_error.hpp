#pragma once
#include <string>
#include <utility>

#include "util/result.hpp"

namespace util {

// A system error as users of the API see it: "No such file or directory (os error 2)".
std::string os_error_text(int err);
// The same as an error value, naming the call that failed and on what ("open /a/b").
inline Error os_error(int err, std::string call = {}) { return Error{os_error_text(err), err, std::move(call)}; }

}  // namespace util
