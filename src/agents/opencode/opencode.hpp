#pragma once
// OpenCode: a SQLite database of sessions, messages and their parts (README.md).
#include <optional>
#include <string>
#include <vector>

#include "agents/agent.hpp"

namespace agents::opencode {

const Agent& agent();

// At most 30 sessions, newest first; never fails. Caches, when given, spare unchanged files.
std::vector<models::AgentSession> read_sessions(Caches* caches = nullptr);

// Where OpenCode keeps its database, on every system: OPENCODE_DB, else
// $XDG_DATA_HOME/opencode/opencode.db, else ~/.local/share/opencode/opencode.db (HOME), else the
// older ~/Library/Application Support/opencode/opencode.db; the first that exists.
std::optional<std::string> database_path();

}  // namespace agents::opencode
