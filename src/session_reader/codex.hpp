#pragma once
#include <optional>
#include <vector>

#include "models.hpp"
#include "session_reader/mod.hpp"

namespace session_reader::codex {

// At most 30 sessions, newest first; never fails. Caches, when given, spare unchanged files.
std::vector<models::AgentSession> read_sessions(Caches* caches = nullptr);

// The session header of a log's first line read from `fd`, or nothing when the file is not a
// session log.
std::optional<CodexHeader> read_header(int fd);

}  // namespace session_reader::codex
