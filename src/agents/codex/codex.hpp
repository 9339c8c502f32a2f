#pragma once
// Codex: JSON Lines logs ("rollouts") by date under ~/.codex/sessions, titles in
// ~/.codex/session_index.jsonl (README.md).
#include <optional>
#include <vector>

#include "agents/agent.hpp"

namespace agents::codex {

const Agent& agent();

// At most 30 sessions, newest first; never fails. Caches, when given, spare unchanged files.
std::vector<models::AgentSession> read_sessions(Caches* caches = nullptr);

// The session header of a log's first line read from `fd`, or nothing when the file is not a
// session log.
std::optional<LogHead> read_header(int fd);

}  // namespace agents::codex
