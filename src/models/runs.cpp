#include "runs.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "platform/thread_name.hpp"
#include "util/uuid.hpp"

namespace runs {

std::string_view to_string(Approvals a) { return a == Approvals::Remote ? "remote" : "cli"; }

std::string_view status_of(const Run& run) {
    if (!run.finished) return "running";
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
            {"sessionId", run.session_id},
            {"startedAt", util::format_rfc3339_z(run.started_at)},
            {"status", status}};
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

Run Registry::add(Run run) {
    run.id = util::uuid_v4();
    run.started_at = util::now();
    std::lock_guard lock(mutex_);
    runs_.push_back(run);
    // Finished runs beyond the kept number go; running ones stay until they end.
    while (runs_.size() > kKept) {
        auto done = std::find_if(runs_.begin(), runs_.end(), [](const Run& r) { return r.finished; });
        if (done == runs_.end()) break;
        runs_.erase(done);
    }
    return run;
}

void Registry::forget(const std::string& run_id) {
    std::lock_guard lock(mutex_);
    std::erase_if(runs_, [&](const Run& r) { return r.id == run_id; });
}

void Registry::started(const std::string& run_id) {
    auto run = get(run_id);
    if (run) journal_->publish("run.started", to_json(*run, false));
}

void Registry::finished(const std::string& run_id, std::optional<int> exit_status) {
    nlohmann::json data;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(runs_.begin(), runs_.end(), [&](const Run& r) { return r.id == run_id; });
        if (it == runs_.end()) return;
        it->finished = true;
        it->finished_at = util::now();
        it->exit_code = exit_status;
        data = {{"runId", it->id},
                {"status", status_of(*it)},
                {"exitCode", exit_status ? nlohmann::json(*exit_status) : nlohmann::json(nullptr)}};
    }
    journal_->publish("run.finished", std::move(data));
}

std::optional<Run> Registry::get(const std::string& run_id) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : runs_)
        if (r.id == run_id) return r;
    return std::nullopt;
}

std::vector<Run> Registry::list() const {
    std::lock_guard lock(mutex_);
    std::vector<Run> out(runs_.rbegin(), runs_.rend());
    if (out.size() > kKept) out.resize(kKept);
    return out;
}

std::optional<Run> Registry::by_secret(std::string_view secret) const {
    std::lock_guard lock(mutex_);
    std::optional<Run> found;
    for (const auto& r : runs_) {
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
