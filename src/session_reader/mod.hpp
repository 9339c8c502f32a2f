#pragma once
// Agent sessions: the watcher that rebuilds the shared session list from every agent's reader
// (src/agents/) and journals what changed.
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "agents/session_files.hpp"
#include "app_state.hpp"
#include "events.hpp"
#include "live_messages.hpp"
#include "models.hpp"

namespace session_reader {

inline constexpr std::string_view kTarget = "mosswell_daemon::session_reader";

// What the agents' readers share, by the names the watcher has always used.
using agents::Caches;
using agents::content_text;
using agents::kMaxMessageChars;
using agents::kMaxMessages;
using agents::kTailBytes;
using agents::kept_message;
using agents::line_message;
using agents::open_regular;
using agents::read_recent_messages;
using util::UniqueFd;

// The agents' readers in the table's order, with later duplicates of an (agent type, id) pair removed.
std::vector<models::AgentSession> read_all(Caches* caches);
// A session is active when a process of its agent type runs in exactly its directory (or, for a
// session without one, a process without one).
void mark_active(std::vector<models::AgentSession>& sessions, const std::vector<models::ProcessSnapshot>& processes);

// Whether a new cycle found exactly what the published list holds: then it is not published again,
// and the answers made from that list stay valid. Messages compare as the same shared list.
bool same_sessions(const std::vector<models::AgentSession>& a, const std::vector<models::AgentSession>& b);

// The first session with this identifier, whatever its agent; byte-for-byte match.
const models::AgentSession* find_session(const std::vector<models::AgentSession>& sessions, std::string_view id);

// Rebuilds the shared session list every 5 seconds; never returns.
// With a journal, journals sessions that appear after the first cycle (session.new), changes of
// activity (session.state) and, through file notifications, appended messages (session.message).
// Messages the tail reads are also kept in `live` until the published list holds them;
// `logs_changed` is called whenever a listed log grew or a log joined the list.
[[noreturn]] void watch(std::shared_ptr<SharedList<models::AgentSession>> sessions,
                        std::shared_ptr<SharedList<models::ProcessSnapshot>> processes,
                        std::shared_ptr<events::Journal> journal = nullptr,
                        std::shared_ptr<models::LiveMessages> live = nullptr,
                        std::function<void()> logs_changed = nullptr);

// The events one cycle's list gives against the one before.
void journal_changes(events::Journal& journal, const std::vector<models::AgentSession>& before,
                     const std::vector<models::AgentSession>& now);

}  // namespace session_reader
