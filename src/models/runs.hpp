#pragma once
// Runs: every agent program the daemon starts to continue a session. A run is the daemon's own
// child, reaped in the background when it ends; the registry keeps the latest runs for the API and
// tells the event journal when one starts and finishes. A run whose approvals are "remote" has a
// secret that its permission hook presents to the daemon.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "events.hpp"
#include "models.hpp"
#include "util/time.hpp"

namespace runs {

inline constexpr std::size_t kKept = 100;
// What is kept of a run's standard output and error: the last bytes, as they came.
inline constexpr std::size_t kOutputKept = 64 * 1024;
// The opening of a run's message kept for its listing, in characters.
inline constexpr std::size_t kMessageShown = 120;
// How long a stopped run has after SIGTERM before SIGKILL.
inline constexpr std::chrono::seconds kStopGrace{5};
// Tools whose use a run's approvals denied, as many as are named.
inline constexpr std::size_t kDeniedNamed = 20;

enum class Approvals { Cli, Remote };
std::string_view to_string(Approvals a);

struct Run {
    std::string id;
    std::string session_id;
    models::AgentType agent_type = models::AgentType::Claude;
    Approvals approvals = Approvals::Cli;
    std::string cwd;
    util::Timestamp started_at{};
    std::optional<util::Timestamp> finished_at;
    std::optional<int> exit_code;  // absent while running and when a signal ended it
    bool finished = false;
    std::string secret;  // remote approvals only; never shown
    bool new_session = false;  // it opened its session rather than continuing one
    std::string message;       // the opening of its message (kMessageShown characters)
    pid_t pid = -1;            // its process group's leader while it runs
    bool stop_requested = false;
    std::vector<std::string> denied;  // tools a denial refused, in order (kDeniedNamed at most)
    std::size_t denied_count = 0;
};

// The bounded tail of a run's output: bytes beyond the limit go from the front.
class OutputTail {
public:
    explicit OutputTail(std::size_t limit = kOutputKept) : limit_(limit) {}
    void append(std::string_view piece);
    // The last `limit` bytes as valid UTF-8: a character cut at the front is left out, and bytes
    // that are no UTF-8 become U+FFFD.
    std::string text() const;

private:
    std::size_t limit_;
    std::string bytes_;    // at most twice the limit, so that dropping the front is rare
    bool dropped_ = false;  // bytes went from the front
};

// "running", "finished" (exit 0), "failed" or "stopped" (a stop was asked for); the API shows "waiting" for a running one with a
// pending approval.
std::string_view status_of(const Run& run);

// The run as the API shows it (without the secret or its output). `waiting`: it has a pending
// approval.
nlohmann::json to_json(const Run& run, bool waiting);

// 32 bytes from the system's cryptographic random source, as 64 hex digits.
std::string new_secret();

class Registry {
public:
    explicit Registry(std::shared_ptr<events::Journal> journal);

    // Records a run that is about to start (id and start time are set here) and returns it.
    Run add(Run run);
    // The run's session became known (a new session's log appeared): journals it once.
    void learned_session(const std::string& run_id, const std::string& session_id);
    // What the run wrote on its standard output and error.
    void append_output(const std::string& run_id, std::string_view piece);
    // The run's output tail, none for an unknown run.
    std::optional<std::string> output(const std::string& run_id) const;
    // One of the run's tools was denied.
    void denied(const std::string& run_id, const std::string& tool);

    // Asks a running run to stop: SIGTERM to its process group. `Stopping` when it was sent (or
    // a stop was asked for before), `Ended` when the run had finished, `Unknown` for no such run.
    enum class Stop { Stopping, Ended, Unknown };
    Stop stop(const std::string& run_id);
    // Waits up to `grace` for the run to end, then kills its process group (SIGKILL).
    void kill_after(const std::string& run_id, std::chrono::milliseconds grace);
    // The start failed: the run is forgotten, as if never added.
    void forget(const std::string& run_id);
    // The child runs as the leader of process group `pid`: journal it.
    void started(const std::string& run_id, pid_t pid);
    // The child ended: `exit_status` is its exit code, or absent for a signal. `before_journal`
    // runs first (the run's pending approvals are dropped before the run is said to be finished).
    void finished(const std::string& run_id, std::optional<int> exit_status);

    std::optional<Run> get(const std::string& run_id) const;
    // Newest first, at most kKept.
    std::vector<Run> list() const;
    // The running run whose secret this is, compared in constant time.
    std::optional<Run> by_secret(std::string_view secret) const;

private:
    struct Entry {
        Run run;
        OutputTail output;
    };
    Entry* find(const std::string& run_id);
    const Entry* find(const std::string& run_id) const;

    std::shared_ptr<events::Journal> journal_;
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::deque<Entry> runs_;  // oldest first
};

// Waits for `pid` on a thread of its own and calls `ended` with its exit code (absent when a
// signal ended it). The daemon never leaves a zombie behind.
void reap_in_background(pid_t pid, std::function<void(std::optional<int>)> ended);

}  // namespace runs
