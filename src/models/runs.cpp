#include "runs.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "platform/thread_name.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace runs {

std::string_view to_string(Approvals a) { return a == Approvals::Remote ? "remote" : "cli"; }

std::string_view status_of(const Run& run) {
    if (!run.finished) return "running";
    if (run.stop_requested) return "stopped";
    return run.exit_code && *run.exit_code == 0 ? "finished" : "failed";
}

nlohmann::json to_json(const Run& run, bool waiting) {
    auto time_or_null = [](const std::optional<util::Timestamp>& t) {
        return t ? nlohmann::json(util::format_rfc3339_z(*t)) : nlohmann::json(nullptr);
    };
    std::string_view status = status_of(run);
    if (!run.finished && waiting) status = "waiting";
    return {{"agentType", models::to_string(run.agent_type)},
            {"approvals", to_string(run.approvals)},
            {"exitCode", run.exit_code ? nlohmann::json(*run.exit_code) : nlohmann::json(nullptr)},
            {"finishedAt", time_or_null(run.finished_at)},
            {"runId", run.id},
            {"cwd", run.cwd},
            {"denied", run.denied},
            {"deniedCount", run.denied_count},
            {"message", run.message},
            {"newSession", run.new_session},
            {"runId", run.id},
            {"sessionId", run.session_id.empty() ? nlohmann::json(nullptr) : nlohmann::json(run.session_id)},
            {"startedAt", util::format_rfc3339_z(run.started_at)},
            {"status", status}};
}

void OutputTail::append(std::string_view piece) {
    if (piece.size() >= limit_) {
        bytes_.assign(piece.substr(piece.size() - limit_));
        dropped_ = true;
        return;
    }
    bytes_.append(piece);
    if (bytes_.size() > 2 * limit_) {
        bytes_.erase(0, bytes_.size() - limit_);
        dropped_ = true;
    }
}

std::string OutputTail::text() const {
    std::string_view kept(bytes_);
    bool cut = dropped_;
    if (kept.size() > limit_) {
        kept.remove_prefix(kept.size() - limit_);
        cut = true;
    }
    // The bytes left of a character whose start was cut away are no text of their own.
    if (cut)
        for (int i = 0; i < 3 && !kept.empty() && (static_cast<unsigned char>(kept.front()) & 0xC0) == 0x80; ++i)
            kept.remove_prefix(1);
    return util::to_utf8_lossy(kept);
}

std::string new_secret() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof bytes);
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
    return out;
}

Registry::Registry(std::shared_ptr<events::Journal> journal) : journal_(std::move(journal)) {}

Registry::Entry* Registry::find(const std::string& run_id) {
    for (auto& e : runs_)
        if (e.run.id == run_id) return &e;
    return nullptr;
}

const Registry::Entry* Registry::find(const std::string& run_id) const {
    for (const auto& e : runs_)
        if (e.run.id == run_id) return &e;
    return nullptr;
}

Run Registry::add(Run run) {
    run.id = util::uuid_v4();
    run.started_at = util::now();
    run.message = std::string(util::truncate_chars(run.message, kMessageShown));
    std::lock_guard lock(mutex_);
    runs_.push_back(Entry{run, OutputTail()});
    // Finished runs beyond the kept number go; running ones stay until they end.
    while (runs_.size() > kKept) {
        auto done = std::find_if(runs_.begin(), runs_.end(), [](const Entry& e) { return e.run.finished; });
        if (done == runs_.end()) break;
        runs_.erase(done);
    }
    return run;
}

void Registry::forget(const std::string& run_id) {
    std::lock_guard lock(mutex_);
    std::erase_if(runs_, [&](const Entry& e) { return e.run.id == run_id; });
}

void Registry::started(const std::string& run_id, pid_t pid) {
    nlohmann::json data;
    {
        std::lock_guard lock(mutex_);
        Entry* e = find(run_id);
        if (!e) return;
        e->run.pid = pid;
        data = to_json(e->run, false);
    }
    journal_->publish("run.started", std::move(data));
}

void Registry::learned_session(const std::string& run_id, const std::string& session_id) {
    {
        std::lock_guard lock(mutex_);
        Entry* e = find(run_id);
        if (!e || !e->run.session_id.empty()) return;
        e->run.session_id = session_id;
        // Known before the start: the run's "run.started" says it.
        if (e->run.pid <= 0 && !e->run.finished) return;
    }
    journal_->publish("run.session", {{"runId", run_id}, {"sessionId", session_id}});
}

void Registry::append_output(const std::string& run_id, std::string_view piece) {
    std::lock_guard lock(mutex_);
    if (Entry* e = find(run_id)) e->output.append(piece);
}

std::optional<std::string> Registry::output(const std::string& run_id) const {
    std::lock_guard lock(mutex_);
    const Entry* e = find(run_id);
    if (!e) return std::nullopt;
    return e->output.text();
}

void Registry::denied(const std::string& run_id, const std::string& tool) {
    std::lock_guard lock(mutex_);
    Entry* e = find(run_id);
    if (!e) return;
    ++e->run.denied_count;
    if (e->run.denied.size() < kDeniedNamed) e->run.denied.push_back(tool);
}

Registry::Stop Registry::stop(const std::string& run_id) {
    std::lock_guard lock(mutex_);
    Entry* e = find(run_id);
    if (!e) return Stop::Unknown;
    if (e->run.finished) return Stop::Ended;
    e->run.stop_requested = true;
    // The group first: what the agent started itself (tools, servers) goes with it. The pid is
    // only signalled while the run is not finished, that is before its reaper called finished().
    if (e->run.pid > 0) {
        ::kill(-e->run.pid, SIGTERM);
        ::kill(e->run.pid, SIGTERM);
    }
    return Stop::Stopping;
}

void Registry::kill_after(const std::string& run_id, std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex_);
    auto ended = [&] {
        const Entry* e = find(run_id);
        return !e || e->run.finished;
    };
    if (ended_.wait_for(lock, grace, ended)) return;
    Entry* e = find(run_id);
    if (e && e->run.pid > 0) {
        ::kill(-e->run.pid, SIGKILL);
        ::kill(e->run.pid, SIGKILL);
    }
}

void Registry::finished(const std::string& run_id, std::optional<int> exit_status) {
    nlohmann::json data;
    {
        std::lock_guard lock(mutex_);
        Entry* e = find(run_id);
        if (!e) return;
        Run& run = e->run;
        run.finished = true;
        run.finished_at = util::now();
        run.exit_code = exit_status;
        run.pid = -1;
        data = {{"runId", run.id},
                {"status", status_of(run)},
                {"exitCode", exit_status ? nlohmann::json(*exit_status) : nlohmann::json(nullptr)}};
    }
    ended_.notify_all();
    journal_->publish("run.finished", std::move(data));
}

std::optional<Run> Registry::get(const std::string& run_id) const {
    std::lock_guard lock(mutex_);
    if (const Entry* e = find(run_id)) return e->run;
    return std::nullopt;
}

std::vector<Run> Registry::list() const {
    std::lock_guard lock(mutex_);
    std::vector<Run> out;
    out.reserve(std::min(runs_.size(), kKept));
    for (auto it = runs_.rbegin(); it != runs_.rend() && out.size() < kKept; ++it) out.push_back(it->run);
    return out;
}

std::optional<Run> Registry::by_secret(std::string_view secret) const {
    std::lock_guard lock(mutex_);
    std::optional<Run> found;
    for (const auto& e : runs_) {
        const Run& r = e.run;
        // Every running remote run is compared, whatever matched before, and each comparison
        // takes the same time whatever the bytes: the answer's timing tells nothing of a secret.
        if (r.finished || r.secret.empty() || r.secret.size() != secret.size()) continue;
        if (CRYPTO_memcmp(r.secret.data(), secret.data(), secret.size()) == 0) found = r;
    }
    return found;
}

void reap_in_background(pid_t pid, std::function<void(std::optional<int>)> ended) {
    std::thread([pid, ended = std::move(ended)] {
        platform::name_this_thread("reap-" + std::to_string(pid));
        int st = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &st, 0);
        } while (r < 0 && errno == EINTR);
        std::optional<int> code;
        if (r == pid && WIFEXITED(st)) code = WEXITSTATUS(st);
        ended(code);
    }).detach();
}

}  // namespace runs
