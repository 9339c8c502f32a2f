#include "platform/executable.hpp"

#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>

namespace platform {

std::optional<std::filesystem::path> current_executable() {
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
    return std::filesystem::path(buf.data());
}

}  // namespace platform
