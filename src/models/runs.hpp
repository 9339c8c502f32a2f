#pragma once
// Runs: every agent program the daemon starts to continue a session. A run is the daemon's own
// child, reaped in the background when it ends; the registry keeps the latest runs for the API and
// tells the event journal when one starts and finishes. A run whose approvals are "remote" has a
// secret that its permission hook presents to the daemon.
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "events.hpp"
#include "models.hpp"
#include "util/time.hpp"

namespace runs {

inline constexpr std::size_t kKept = 100;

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
};

// "running", "finished" (exit 0) or "failed"; the API shows "waiting" for a running one with a
// pending approval.
std::string_view status_of(const Run& run);

// The run as the API shows it (without the secret). `waiting`: it has a pending approval.
nlohmann::json to_json(const Run& run, bool waiting);

// 32 bytes from the system's cryptographic random source, as 64 hex digits.
std::string new_secret();

class Registry {
public:
    explicit Registry(std::shared_ptr<events::Journal> journal);

    // Records a run that is about to start (id and start time are set here) and returns it.
    Run add(Run run);
    // The start failed: the run is forgotten, as if never added.
    void forget(const std::string& run_id);
    // The child runs: journal it. `pid` is reaped by `watch`.
    void started(const std::string& run_id);
    // The child ended: `exit_status` is its exit code, or absent for a signal. `before_journal`
    // runs first (the run's pending approvals are dropped before the run is said to be finished).
    void finished(const std::string& run_id, std::optional<int> exit_status);

    std::optional<Run> get(const std::string& run_id) const;
    // Newest first, at most kKept.
    std::vector<Run> list() const;
    // The running run whose secret this is, compared in constant time.
    std::optional<Run> by_secret(std::string_view secret) const;

private:
    std::shared_ptr<events::Journal> journal_;
    mutable std::mutex mutex_;
    std::deque<Run> runs_;  // oldest first
};

// Waits for `pid` on a thread of its own and calls `ended` with its exit code (absent when a
// signal ended it). The daemon never leaves a zombie behind.
void reap_in_background(pid_t pid, std::function<void(std::optional<int>)> ended);

}  // namespace runs
