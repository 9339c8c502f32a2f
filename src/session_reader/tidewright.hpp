#pragma once
#include <vector>

#include "models.hpp"
#include "session_reader/mod.hpp"

namespace session_reader::tidewright {

// At most 30 sessions, newest first; never fails. Caches, when given, spare unchanged files.
std::vector<models::AgentSession> read_sessions(Caches* caches = nullptr);

}  // namespace session_reader::tidewright
