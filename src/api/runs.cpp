// Runs, approvals and the permission hook the agents of remote-approval runs call.
#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_set>

#include "api/extract.hpp"
#include "api/handlers.hpp"
#include "api/json_body.hpp"
#include "platform/child_process.hpp"
#include "platform/thread_name.hpp"
#include "util/blocking.hpp"
#include "util/text.hpp"
#include "util/wakeup.hpp"

#include <boost/asio/this_coro.hpp>

namespace api {
namespace {

// A new session whose identifier the agent chose is found once its log is listed: the first one of
// the run's agent in the run's folder whose first message is the run's, that no other run has.
void learn_sessions(runs::Registry& registry, const std::vector<models::AgentSession>& sessions) {
    auto list = registry.list();
    std::unordered_set<std::string> taken;
    for (const auto& r : list)
        if (!r.session_id.empty()) taken.insert(r.session_id);
    for (const auto& r : list) {
        if (!r.new_session || !r.session_id.empty()) continue;
        for (const auto& s : sessions) {
            if (s.agent_type != r.agent_type || s.cwd != r.cwd || taken.count(s.id) || s.updated_at < r.started_at)
                continue;
            auto first = std::find_if(s.recent_messages.begin(), s.recent_messages.end(),
                                      [](const models::SessionMessage& m) { return m.role == "user"; });
            if (first == s.recent_messages.end()) continue;
            if (!util::trim_unicode(first->text).starts_with(r.message)) continue;
            registry.learned_session(r.id, s.id);
            taken.insert(s.id);
            break;
        }
    }
}

class AppRuns : public RunControl {
public:
    explicit AppRuns(State state) : state_(std::move(state)) {}

    util::Result<Begun> begin(const Info& info, runs::Approvals approvals) override {
        runs::Run run;
        run.session_id = info.session_id;
        run.agent_type = info.agent_type;
        run.approvals = approvals;
        run.cwd = info.cwd;
        run.message = info.message;
        run.new_session = info.new_session;
        if (approvals == runs::Approvals::Remote) {
            if (state_->hook_base.empty())
                return util::Error{"remote approvals need the daemon to listen on a loopback or wildcard address"};
            run.secret = runs::new_secret();
            if (run.secret.empty()) return util::Error{"no random bytes for the run's secret"};
        }
        auto added = state_->runs->add(std::move(run));
        Begun begun{added.id, {}};
        if (approvals == runs::Approvals::Remote)
            begun.hook_url = state_->hook_base + std::string(kHookPrefix) + added.secret;
        return begun;
    }

    void failed(const std::string& run_id) override { state_->runs->forget(run_id); }

    void started(const std::string& run_id, platform::Child child) override {
        state_->runs->started(run_id, child.pid());
        auto runs = state_->runs;
        auto board = state_->approvals;
        auto sessions = state_->sessions;
        std::thread([child = std::move(child), runs, board, sessions, run_id]() mutable {
            platform::name_this_thread("run-" + std::to_string(child.pid()));
            auto out = child.wait(platform::kNoTimeLimit,
                                  [&](std::string_view piece) { runs->append_output(run_id, piece); });
            std::optional<int> code;
            if (out && out->exit_status >= 0) code = out->exit_status;
            board->drop_run(run_id);
            learn_sessions(*runs, *sessions->load());
            runs->finished(run_id, code);
        }).detach();
    }

    void learned_session(const std::string& run_id, const std::string& session_id) override {
        state_->runs->learned_session(run_id, session_id);
    }

    nlohmann::json describe(const std::string& run_id) const override {
        auto run = state_->runs->get(run_id);
        return run ? runs::to_json(*run, false) : nlohmann::json::object();
    }

    void started(const std::string& run_id, pid_t pid) override {
        auto served = started_served(run_id);
        served.began(pid);
        runs::reap_in_background(pid, std::move(served.ended));
    }

    Served started_served(const std::string& run_id) override {
        auto runs = state_->runs;
        auto board = state_->approvals;
        return {[runs, run_id](pid_t pid) { runs->started(run_id, pid); },
                [runs, board, run_id](std::optional<int> code) {
                    board->drop_run(run_id);
                    runs->finished(run_id, code);
                }};
    }

    // A minute more than the daemon waits, so that the daemon's own time-out answers first.
    int hook_timeout_secs() const override { return static_cast<int>(state_->approvals->timeout().count()) + 60; }
    std::shared_ptr<approvals::Board> board() const override { return state_->approvals; }

private:
    State state_;
};

nlohmann::json run_json(const AppState& state, const runs::Run& run) {
    return runs::to_json(run, !run.finished && state.approvals->has_pending(run.id));
}

nlohmann::json hook_answer(const approvals::Outcome& outcome) {
    nlohmann::json decision = {{"behavior", approvals::to_string(outcome.decision)}};
    if (outcome.decision == approvals::Decision::Deny && !outcome.message.empty())
        decision["message"] = outcome.message;
    return {{"hookSpecificOutput", {{"hookEventName", "PermissionRequest"}, {"decision", decision}}}};
}

}  // namespace

std::unique_ptr<RunControl> run_control(const State& state) { return std::make_unique<AppRuns>(state); }

Awaitable list_runs(State state, Request&) {
    learn_sessions(*state->runs, *state->sessions->load());
    auto list = nlohmann::json::array();
    for (const auto& run : state->runs->list()) list.push_back(run_json(*state, run));
    co_return json_response(200, {{"runs", std::move(list)}});
}

Awaitable get_run(State state, Request& req) {
    learn_sessions(*state->runs, *state->sessions->load());
    auto run = state->runs->get(req.params.at(0));
    if (!run) co_return error_response(404, "run not found");
    auto answer = run_json(*state, *run);
    answer["output"] = state->runs->output(run->id).value_or("");
    co_return json_response(200, std::move(answer));
}

Awaitable create_run(State state, Request& req) {
    BodyReader body(req.body, "CreateRun");
    NewSessionRequest request;
    request.agent_type = body.required_string("agentType");
    request.cwd = body.required_string("cwd");
    request.message = body.required_string("message");
    auto approvals_text = body.optional_string("approvals");
    if (body.rejection()) co_return *body.rejection();
    auto approvals = parse_approvals(approvals_text);
    if (!approvals) co_return error_response(400, "approvals must be \"cli\" or \"remote\"");

    auto sessions = state->sessions->load();
    MessageContext context;
    context.executable = [](std::string_view name) { return agent_executable(name); };
    context.approvals = *approvals;
    auto control = run_control(state);
    context.runs = control.get();
    auto work = [&]() -> Response {
        std::vector<std::string> folders;
        for (const auto& s : *sessions)
            if (s.cwd) folders.push_back(*s.cwd);
        auto lease = state->db->acquire();
        if (!lease) return error_response(500, lease.error().message);
        auto stmt = (*lease)->prepare("SELECT path FROM watched_repos");
        if (!stmt) return error_response(500, stmt.error().message);
        for (;;) {
            auto row = stmt->step();
            if (!row) return error_response(500, row.error().message);
            if (!*row) break;
            if (auto path = stmt->column_text(0)) folders.push_back(std::move(*path));
        }
        return start_new_session(request, folders, context);
    };
    co_return co_await util::run_blocking(*state->blocking, work);
}

// TERM to the run's process group now, KILL if it is still there after the grace.
Awaitable stop_run(State state, Request& req) {
    const std::string& id = req.params.at(0);
    switch (state->runs->stop(id)) {
        case runs::Registry::Stop::Unknown: co_return error_response(404, "run not found");
        case runs::Registry::Stop::Ended: co_return error_response(409, "run has already ended");
        case runs::Registry::Stop::Stopping: break;
    }
    auto runs = state->runs;
    std::thread([runs, id] {
        platform::name_this_thread("stop-run");
        runs->kill_after(id, runs::kStopGrace);
    }).detach();
    auto run = state->runs->get(id);
    co_return json_response(202, run ? run_json(*state, *run) : nlohmann::json::object());
}

Awaitable list_approvals(State state, Request&) {
    auto list = nlohmann::json::array();
    for (const auto& a : state->approvals->pending()) list.push_back(approvals::to_json(a));
    co_return json_response(200, {{"approvals", std::move(list)}});
}

Awaitable decide_approval(State state, Request& req) {
    BodyReader body(req.body, "ApprovalDecision");
    std::string decision = body.required_string("decision");
    auto message = body.optional_string("message");
    if (body.rejection()) co_return *body.rejection();
    if (decision != "allow" && decision != "deny")
        co_return error_response(400, "decision must be \"allow\" or \"deny\"");
    const std::string& id = req.params.at(0);
    auto d = decision == "allow" ? approvals::Decision::Allow : approvals::Decision::Deny;
    switch (state->approvals->decide(id, d, message.value_or(""))) {
        case approvals::Board::Result::Unknown: co_return error_response(404, "approval not found");
        case approvals::Board::Result::AlreadyDecided: co_return error_response(409, "approval already decided");
        case approvals::Board::Result::Decided: break;
    }
    co_return json_response(200, {{"decision", decision}, {"id", id}});
}

// Answers only a loopback peer that presents the secret of a running remote-approval run and no
// bearer token (every relayed request carries one); anything else is a 404, as for a path that
// does not exist. The request is held until a decision, the time-out or the run's end.
boost::asio::awaitable<Response> permission_hook(State state, const RequestHead& head, std::string_view secret,
                                                 const BodySource& body) {
    if (!head.peer_loopback || head.authorization || head.method != http::verb::post)
        co_return text_response(404, "");
    auto run = state->runs->by_secret(secret);
    if (!run) co_return text_response(404, "");

    approvals::Approval a;
    std::string tool_name;
    {
        // The body and its parse go before the wait: only what the approval keeps is held.
        BodyResult got = co_await body();
        if (got.kind == BodyResult::Kind::TooLarge)
            co_return text_response(413, "Failed to buffer the request body: length limit exceeded");
        if (got.kind == BodyResult::Kind::Failed)
            co_return text_response(400, "Failed to buffer the request body: " + got.reason);
        nlohmann::json input;
        if (auto rejected = parse_json_body(got.body, input, {"tool_name", "cwd"})) co_return *rejected;
        if (!input.is_object())
            co_return text_response(422, "Failed to deserialize the JSON body into the target type");
        // The tool's input in full (the checked parse above keeps nested values only as their type).
        auto whole = nlohmann::json::parse(got.body, nullptr, false);
        if (auto it = whole.find("tool_input"); it != whole.end()) input["tool_input"] = std::move(*it);

        a.run_id = run->id;
        a.session_id = run->session_id;
        a.agent_type = run->agent_type;
        if (auto it = input.find("tool_name"); it != input.end() && it->is_string()) a.tool_name = *it;
        tool_name = a.tool_name;
        if (auto it = input.find("tool_input"); it != input.end()) {
            auto kept = approvals::keep_input(*it);
            a.tool_input = std::move(kept.value);
            a.tool_input_cut = kept.cut;
        }
        if (!a.tool_input.is_object()) a.tool_input = nlohmann::json::object();
        if (auto it = input.find("cwd"); it != input.end() && it->is_string()) a.cwd = it->get<std::string>();
        else if (!run->cwd.empty()) a.cwd = run->cwd;
    }

    // Named, not temporaries of the co_await expression (GCC 12 destroys those twice).
    auto held = hold_for_decision(state, head, std::move(a), std::string("agent-gone"),
                                  std::string("The agent hung up before a decision was made."), OnTimeout::Deny);
    auto outcome = co_await std::move(held);
    if (outcome.decision == approvals::Decision::Deny) state->runs->denied(run->id, tool_name);
    co_return json_response(200, hook_answer(outcome));
}

boost::asio::awaitable<approvals::Outcome> hold_for_decision(State state, const RequestHead& head,
                                                              approvals::Approval a, std::string gone_by,
                                                              std::string gone_message, OnTimeout on_timeout) {
    auto waiter = std::make_shared<util::Wakeup>(co_await boost::asio::this_coro::executor);
    a = state->approvals->request(std::move(a), waiter);
    // Held, never shed (only a decision answers it), but the door says when the asker hangs up:
    // then nobody waits for the decision any more.
    Hold::Span held(head.hold, waiter, false);
    std::optional<approvals::Outcome> outcome;
    while (!(outcome = state->approvals->outcome(a.id))) {
        bool woken = co_await waiter->wait_until(a.deadline);
        if (ended(head.hold) == Hold::End::ClientGone) {
            outcome = state->approvals->end(a.id, gone_by, gone_message);
            break;
        }
        if (!woken) {
            outcome = on_timeout == OnTimeout::Deny ? state->approvals->expire(a.id)
                                                    : state->approvals->end(a.id, "timeout", "");
            break;
        }
    }
    co_return *outcome;
}

}  // namespace api
