#pragma once
#include <filesystem>
#include <optional>

namespace platform {

// The path of the running daemon's own executable, when the system tells it.
std::optional<std::filesystem::path> current_executable();

}  // namespace platform
