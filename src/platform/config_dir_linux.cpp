#include "platform/config_dir.hpp"

#include <cstdlib>

#include "util/home.hpp"

namespace platform {

std::optional<std::filesystem::path> config_dir() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
        std::filesystem::path p(xdg);
        if (p.is_absolute()) return p;
    }
    auto home = util::home_dir();
    if (!home) return std::nullopt;
    return *home / ".config";
}

}  // namespace platform
