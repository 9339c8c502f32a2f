#pragma once
// tidewright: a SQLite database of sessions, ~/.config/mantlet/mantlet.db (README.md).
#include <vector>

#include "agents/agent.hpp"

namespace agents::tidewright {

const Agent& agent();

// At most 30 sessions, newest first; never fails.
std::vector<models::AgentSession> read_sessions(Caches* caches = nullptr);

}  // namespace agents::tidewright
