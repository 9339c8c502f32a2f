#include "approvals.hpp"

#include <algorithm>
#include <cstdlib>

#include "util/uuid.hpp"

namespace approvals {

std::chrono::seconds timeout_from_env() {
    const char* value = std::getenv("MOSSWELL_APPROVAL_TIMEOUT_SECS");
    if (!value || !*value) return kDefaultTimeout;
    long long n = 0;
    for (const char* p = value; *p; ++p) {
        if (*p < '0' || *p > '9') return kDefaultTimeout;
        n = n * 10 + (*p - '0');
        if (n > 86400) return kDefaultTimeout;
    }
    return n >= 1 ? std::chrono::seconds(n) : kDefaultTimeout;
}

nlohmann::json cut_strings(const nlohmann::json& value, std::size_t limit) {
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (s.size() <= limit) return value;
        std::size_t end = limit;
        // Back to the start of a UTF-8 sequence.
        while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
        return s.substr(0, end);
    }
    if (value.is_array()) {
        auto out = nlohmann::json::array();
        for (const auto& v : value) out.push_back(cut_strings(v, limit));
        return out;
    }
    if (value.is_object()) {
        auto out = nlohmann::json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = cut_strings(it.value(), limit);
        return out;
    }
    return value;
}

std::string_view to_string(Decision d) { return d == Decision::Allow ? "allow" : "deny"; }

nlohmann::json to_json(const Approval& a) {
    return {{"id", a.id},
            {"runId", a.run_id},
            {"sessionId", a.session_id},
            {"agentType", models::to_string(a.agent_type)},
            {"toolName", a.tool_name},
            {"toolInput", a.tool_input},
            {"cwd", a.cwd ? nlohmann::json(*a.cwd) : nlohmann::json(nullptr)},
            {"requestedAt", util::format_rfc3339_z(a.requested_at)},
            {"expiresAt", util::format_rfc3339_z(a.expires_at)}};
}

Board::Board(std::shared_ptr<events::Journal> journal, std::chrono::seconds timeout)
    : journal_(std::move(journal)), timeout_(timeout) {}

Approval Board::request(Approval a, std::shared_ptr<util::Wakeup> waiter) {
    a.id = util::uuid_v4();
    a.requested_at = util::now();
    a.expires_at = a.requested_at + timeout_;
    a.deadline = std::chrono::steady_clock::now() + timeout_;
    std::lock_guard lock(mutex_);
    entries_[a.id] = Entry{a, std::nullopt, waiter};
    pending_order_.push_back(a.id);
    journal_->publish("approval.requested", {{"approval", to_json(a)}});
    return a;
}

std::optional<Outcome> Board::outcome(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second.outcome;
}

// Journalled under the board's lock, so that the journal tells an approval's story in order.
std::shared_ptr<util::Wakeup> Board::resolve(Entry& e, Outcome outcome) {
    journal_->publish("approval.resolved",
                      {{"id", e.approval.id}, {"decision", to_string(outcome.decision)}, {"by", outcome.by}});
    e.outcome = std::move(outcome);
    auto waiter = e.waiter.lock();
    std::string id = e.approval.id;
    std::erase(pending_order_, id);
    remember(id);  // may forget older entries, never this one
    return waiter;
}

void Board::remember(const std::string& id) {
    decided_order_.push_back(id);
    while (decided_order_.size() > kRememberDecided) {
        entries_.erase(decided_order_.front());
        decided_order_.pop_front();
    }
}

Board::Result Board::decide(const std::string& id, Decision decision, std::string message) {
    std::shared_ptr<util::Wakeup> waiter;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return Result::Unknown;
        if (it->second.outcome) return Result::AlreadyDecided;
        waiter = resolve(it->second, Outcome{decision, std::move(message), "remote"});
    }
    if (waiter) waiter->wake();
    return Result::Decided;
}

Outcome Board::expire(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return Outcome{Decision::Deny, "The request is no longer known.", "timeout"};
    if (it->second.outcome) return *it->second.outcome;
    Outcome result{Decision::Deny,
                   "No decision was made within " + std::to_string(timeout_.count()) +
                       " seconds, so the request was denied.",
                   "timeout"};
    resolve(it->second, result);
    return result;
}

Outcome Board::end(const std::string& id, std::string by, std::string message) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return Outcome{Decision::Deny, std::move(message), std::move(by)};
    if (it->second.outcome) return *it->second.outcome;
    Outcome result{Decision::Deny, std::move(message), std::move(by)};
    resolve(it->second, result);
    return result;
}

void Board::drop_run(const std::string& run_id) {
    std::vector<std::shared_ptr<util::Wakeup>> waiters;
    {
        std::lock_guard lock(mutex_);
        auto ids = pending_order_;
        for (const auto& id : ids) {
            auto it = entries_.find(id);
            if (it == entries_.end() || it->second.approval.run_id != run_id) continue;
            auto w = resolve(it->second, Outcome{Decision::Deny, "The run ended before a decision was made.", "run-ended"});
            if (w) waiters.push_back(std::move(w));
        }
    }
    for (auto& w : waiters) w->wake();
}

std::vector<Approval> Board::pending() const {
    std::lock_guard lock(mutex_);
    std::vector<Approval> out;
    out.reserve(pending_order_.size());
    for (const auto& id : pending_order_) out.push_back(entries_.at(id).approval);
    return out;
}

bool Board::has_pending(const std::string& run_id) const {
    std::lock_guard lock(mutex_);
    return std::any_of(pending_order_.begin(), pending_order_.end(),
                       [&](const std::string& id) { return entries_.at(id).approval.run_id == run_id; });
}

}  // namespace approvals
