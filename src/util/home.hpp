#pragma once
#include <filesystem>
#include <optional>

namespace util {

// The current user's home directory: $HOME when set and non-empty, else the account database.
std::optional<std::filesystem::path> home_dir();

}  // namespace util
