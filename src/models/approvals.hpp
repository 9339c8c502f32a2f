#pragma once
// Approvals: the permission requests an agent run asked the daemon to decide remotely, each held
// until a client decides it, the time-out passes or the run ends.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "events.hpp"
#include "models.hpp"
#include "util/time.hpp"
#include "util/wakeup.hpp"

namespace approvals {

inline constexpr std::chrono::seconds kDefaultTimeout{300};
// Strings of a tool's input longer than this are cut when listed.
inline constexpr std::size_t kMaxInputString = 4096;
// What is kept of one tool's input as a whole, in bytes of its JSON text: every approval is held
// in the journal too, so an agent's huge input must not make the daemon huge.
inline constexpr std::size_t kMaxInputBytes = 64 * 1024;
// Decided approvals remembered so that a second decision is told apart from an unknown id, at
// most this many and this many bytes (their ids, folder and denial message; the input is let go).
inline constexpr std::size_t kRememberDecided = 1000;
inline constexpr std::size_t kRememberDecidedBytes = 4 * 1024 * 1024;

// MOSSWELL_APPROVAL_TIMEOUT_SECS when it holds a whole number of seconds from 1 to 86400, else
// the default.
std::chrono::seconds timeout_from_env();

// A copy of a JSON value whose strings (at any depth) longer than `limit` bytes are cut at a
// character boundary.
nlohmann::json cut_strings(const nlohmann::json& value, std::size_t limit = kMaxInputString);

// A tool's input as kept: strings cut as above, and the whole cut to at most `total_limit` bytes of
// JSON text by keeping what comes first (in the order of its text) and leaving out every member
// and element after the first that no longer fits. `cut` tells whether anything was cut or left out.
struct KeptInput {
    nlohmann::json value;
    bool cut = false;
};
KeptInput keep_input(const nlohmann::json& value, std::size_t string_limit = kMaxInputString,
                     std::size_t total_limit = kMaxInputBytes);

enum class Decision { Allow, Deny };
std::string_view to_string(Decision d);

struct Outcome {
    Decision decision = Decision::Deny;
    std::string message;  // for a denial
    std::string by;       // "remote", "timeout", "run-ended", "agent-gone" or "terminal"
};

struct Approval {
    std::string id;
    std::string run_id;
    std::string session_id;
    models::AgentType agent_type = models::AgentType::Claude;
    std::string tool_name;
    nlohmann::json tool_input;  // already cut (keep_input)
    bool tool_input_cut = false;
    std::optional<std::string> cwd;
    std::string tool_use_id;  // a terminal session's, where its agent names one; not listed
    util::Timestamp requested_at{};
    util::Timestamp expires_at{};
    std::chrono::steady_clock::time_point deadline{};
};
nlohmann::json to_json(const Approval& a);

class Board {
public:
    Board(std::shared_ptr<events::Journal> journal, std::chrono::seconds timeout);

    std::chrono::seconds timeout() const { return timeout_; }

    // Adds a pending approval (id, times and deadline are set here), journals it, and returns it.
    // `waiter` is woken when it is decided.
    Approval request(Approval a, std::shared_ptr<util::Wakeup> waiter);

    // Its outcome once decided (by anyone), nothing while pending.
    std::optional<Outcome> outcome(const std::string& id) const;

    enum class Result { Decided, Unknown, AlreadyDecided };
    Result decide(const std::string& id, Decision decision, std::string message);
    // The deadline passed: denied, unless decided meanwhile. Returns the outcome.
    Outcome expire(const std::string& id);
    // Ended without a decision for the reason `by` names (the agent hung up): denied, unless
    // decided meanwhile. Returns the outcome.
    Outcome end(const std::string& id, std::string by, std::string message);
    // The run ended: its pending approvals are denied.
    void drop_run(const std::string& run_id);

    // The oldest pending request of a terminal session (no run) that a resolution reported by its
    // agent fits: the same tool use where both name one, else the same tool and input where given.
    std::optional<std::string> find_terminal(const std::string& session_id, const std::string& tool_use_id,
                                             const std::string& tool_name, const nlohmann::json& tool_input) const;
    // Every pending request of a terminal session, oldest first.
    std::vector<std::string> terminal_of_session(const std::string& session_id) const;

    // Pending approvals, oldest first.
    std::vector<Approval> pending() const;
    bool has_pending(const std::string& run_id) const;

private:
    struct Entry {
        Approval approval;
        std::optional<Outcome> outcome;
        std::weak_ptr<util::Wakeup> waiter;
    };
    // Under the lock; returns the waiter to wake.
    std::shared_ptr<util::Wakeup> resolve(Entry& e, Outcome outcome);
    void remember(Entry& e);

    std::shared_ptr<events::Journal> journal_;
    std::chrono::seconds timeout_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::deque<std::string> pending_order_;   // ids, oldest first (decided ones are skipped)
    std::deque<std::pair<std::string, std::size_t>> decided_order_;  // id and bytes, for forgetting the oldest
    std::size_t decided_bytes_ = 0;
};

}  // namespace approvals
