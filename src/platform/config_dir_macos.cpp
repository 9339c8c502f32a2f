#include "platform/config_dir.hpp"

#include "util/home.hpp"

namespace platform {

std::optional<std::filesystem::path> config_dir() {
    auto home = util::home_dir();
    if (!home) return std::nullopt;
    return *home / "Library" / "Application Support";
}

}  // namespace platform
