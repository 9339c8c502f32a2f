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

namespace {

std::size_t text_size(const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

struct Keeping {
    std::size_t string_limit;
    std::size_t budget;  // bytes of JSON text still free
    bool stopped = false;  // something did not fit: nothing after it is kept
    bool cut = false;
};

// What of `v` fits, or nothing when not even its start does.
std::optional<nlohmann::json> keep_value(const nlohmann::json& v, Keeping& k) {
    if (v.is_array() || v.is_object()) {
        if (k.budget < 2) {
            k.stopped = k.cut = true;
            return std::nullopt;
        }
        k.budget -= 2;
        nlohmann::json out = v.is_array() ? nlohmann::json::array() : nlohmann::json::object();
        for (auto it = v.begin(); it != v.end() && !k.stopped; ++it) {
            std::size_t overhead = out.empty() ? 0 : 1;  // the comma
            if (v.is_object()) overhead += text_size(it.key()) + 1;
            if (k.budget < overhead) {
                k.stopped = k.cut = true;
                break;
            }
            k.budget -= overhead;
            auto kept = keep_value(it.value(), k);
            if (!kept) break;
            if (v.is_array()) out.push_back(std::move(*kept));
            else out[it.key()] = std::move(*kept);
        }
        return out;
    }
    nlohmann::json leaf = v.is_string() ? cut_strings(v, k.string_limit) : v;
    if (v.is_string() && leaf.get_ref<const std::string&>().size() != v.get_ref<const std::string&>().size())
        k.cut = true;
    std::size_t size = text_size(leaf);
    if (size <= k.budget) {
        k.budget -= size;
        return leaf;
    }
    k.stopped = k.cut = true;
    if (!leaf.is_string()) return std::nullopt;
    // The string that does not fit keeps the characters that do, counted as they are written.
    const auto& s = leaf.get_ref<const std::string&>();
    std::size_t written = 2, end = 0;
    while (end < s.size()) {
        auto c = static_cast<unsigned char>(s[end]);
        std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        std::size_t width = len;
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') width = 2;
        else if (c < 0x20) width = 6;  // a four-digit escape
        if (end + len > s.size() || written + width > k.budget) break;
        written += width;
        end += len;
    }
    if (end == 0) return std::nullopt;
    k.budget -= written;
    return s.substr(0, end);
}

}  // namespace

KeptInput keep_input(const nlohmann::json& value, std::size_t string_limit, std::size_t total_limit) {
    Keeping k{string_limit, total_limit};
    auto kept = keep_value(value, k);
    return {kept ? std::move(*kept) : nlohmann::json(), k.cut};
}

std::string_view to_string(Decision d) { return d == Decision::Allow ? "allow" : "deny"; }

nlohmann::json to_json(const Approval& a) {
    // A request of a session the daemon did not start comes from the person's terminal session.
    return {{"id", a.id},
            {"runId", a.run_id.empty() ? nlohmann::json(nullptr) : nlohmann::json(a.run_id)},
            {"source", a.run_id.empty() ? "terminal" : "run"},
            {"sessionId", a.session_id},
            {"agentType", models::to_string(a.agent_type)},
            {"toolName", a.tool_name},
            {"toolInput", a.tool_input},
            {"toolInputCut", a.tool_input_cut},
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
    std::erase(pending_order_, e.approval.id);
    remember(e);  // may forget older entries, never this one
    return waiter;
}

void Board::remember(Entry& e) {
    // Nobody lists a decided approval: its input is no longer needed.
    e.approval.tool_input = nlohmann::json();
    const auto& a = e.approval;
    std::size_t bytes = sizeof(Entry) + a.id.size() * 2 + a.run_id.size() + a.session_id.size() + a.tool_name.size() +
                        (a.cwd ? a.cwd->size() : 0) + e.outcome->message.size() + e.outcome->by.size();
    decided_order_.emplace_back(a.id, bytes);
    decided_bytes_ += bytes;
    while (decided_order_.size() > 1 &&
           (decided_order_.size() > kRememberDecided || decided_bytes_ > kRememberDecidedBytes)) {
        entries_.erase(decided_order_.front().first);
        decided_bytes_ -= decided_order_.front().second;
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
    std::shared_ptr<util::Wakeup> waiter;
    Outcome result;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return Outcome{Decision::Deny, std::move(message), std::move(by)};
        if (it->second.outcome) return *it->second.outcome;
        result = Outcome{Decision::Deny, std::move(message), std::move(by)};
        waiter = resolve(it->second, result);
    }
    // Ended by another call (the agent reporting an answer given at the keyboard): the held
    // request learns it now.
    if (waiter) waiter->wake();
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

std::optional<std::string> Board::find_terminal(const std::string& session_id, const std::string& tool_use_id,
                                                const std::string& tool_name, const nlohmann::json& tool_input) const {
    // Compared as kept: the listed input was cut the same way.
    nlohmann::json input = tool_input.is_null() ? nlohmann::json() : keep_input(tool_input).value;
    std::lock_guard lock(mutex_);
    for (const auto& id : pending_order_) {
        const auto& a = entries_.at(id).approval;
        if (!a.run_id.empty() || a.session_id != session_id) continue;
        if (!tool_use_id.empty() && !a.tool_use_id.empty()) {
            if (a.tool_use_id == tool_use_id) return id;
            continue;
        }
        if (!tool_name.empty() && a.tool_name != tool_name) continue;
        if (!input.is_null() && a.tool_input != input) continue;
        return id;
    }
    return std::nullopt;
}

std::vector<std::string> Board::terminal_of_session(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& id : pending_order_) {
        const auto& a = entries_.at(id).approval;
        if (a.run_id.empty() && a.session_id == session_id) out.push_back(id);
    }
    return out;
}

bool Board::has_pending(const std::string& run_id) const {
    std::lock_guard lock(mutex_);
    return std::any_of(pending_order_.begin(), pending_order_.end(),
                       [&](const std::string& id) { return entries_.at(id).approval.run_id == run_id; });
}

}  // namespace approvals
