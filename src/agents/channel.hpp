#pragma once
// How the pieces installed into the agents find the running daemon: through the data folder,
// which holds where the daemon listens (rewritten at each start, so a daemon moved to another
// port or address needs no new install) and the per-install secret they present (owner-only).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace agents::channel {

// <data>/agents, made owner-only when missing.
std::filesystem::path folder(const std::filesystem::path& data_dir);

// The secret, made (64 hex digits, owner-only file) when there is none yet.
util::Result<std::string> ensure_secret(const std::filesystem::path& data_dir);
std::optional<std::string> read_secret(const std::filesystem::path& data_dir);

// Where the daemon listens, as a base URL ("http://127.0.0.1:7878"), replaced whole.
util::Status write_address(const std::filesystem::path& data_dir, const std::string& base_url);
std::optional<std::string> read_address(const std::filesystem::path& data_dir);

// Compared in constant time whatever the bytes; an empty expected secret matches nothing.
bool secret_matches(std::string_view expected, std::string_view presented);

}  // namespace agents::channel
