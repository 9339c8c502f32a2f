#pragma once
// The argument area macOS returns for a process (sysctl KERN_PROCARGS2), parsed without trusting
// it: the area is the target process's own memory and may hold anything.
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Layout: argc as a native int, the executable path and its NUL, NUL padding, then argc
// NUL-terminated arguments, then the environment. Returns the arguments as valid UTF-8 (invalid
// bytes replaced); an argument cut by the end of the area is kept as far as it goes. Empty when
// argc is not positive or the executable path has no end.
std::vector<std::string> parse_procargs2(std::string_view area);

}  // namespace platform
