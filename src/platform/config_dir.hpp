#pragma once
// Where the user's per-application configuration lives, and the AppleScript runner.
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// macOS: ~/Library/Application Support. Linux: $XDG_CONFIG_HOME when absolute, else ~/.config.
std::optional<std::filesystem::path> config_dir();

// The program that runs AppleScript; absent outside macOS, so starting it fails there.
std::string osascript_path();

}  // namespace platform
