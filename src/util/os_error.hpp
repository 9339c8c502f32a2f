#pragma once
#include <string>

#include "util/result.hpp"

namespace util {

// A system error as users of the API see it: "No such file or directory (os error 2)".
std::string os_error_text(int err);
// The same as an error value of kind System.
inline Error os_error(int err) { return Error{os_error_text(err), ErrorKind::System, err}; }

}  // namespace util
