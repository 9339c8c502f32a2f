// Runs, approvals and the permission hook the agents of remote-approval runs call.
#include <chrono>

#include "api/extract.hpp"
#include "api/handlers.hpp"
#include "api/json_body.hpp"
#include "util/wakeup.hpp"

#include <boost/asio/this_coro.hpp>

namespace api {
namespace {

class AppRuns : public RunControl {
public:
    explicit AppRuns(State state) : state_(std::move(state)) {}

    util::Result<Begun> begin(const models::AgentSession& session, runs::Approvals approvals) override {
        runs::Run run;
        run.session_id = session.id;
        run.agent_type = session.agent_type;
        run.approvals = approvals;
        run.cwd = session.cwd.value_or("");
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

    void started(const std::string& run_id, pid_t pid) override {
        runs::reap_in_background(pid, started_served(run_id));
    }

    std::function<void(std::optional<int>)> started_served(const std::string& run_id) override {
        state_->runs->started(run_id);
        auto runs = state_->runs;
        auto board = state_->approvals;
        return [runs, board, run_id](std::optional<int> code) {
            board->drop_run(run_id);
            runs->finished(run_id, code);
        };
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
    auto list = nlohmann::json::array();
    for (const auto& run : state->runs->list()) list.push_back(run_json(*state, run));
    co_return json_response(200, {{"runs", std::move(list)}});
}

Awaitable get_run(State state, Request& req) {
    auto run = state->runs->get(req.params.at(0));
    if (!run) co_return error_response(404, "run not found");
    co_return json_response(200, run_json(*state, *run));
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
