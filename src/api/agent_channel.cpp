// The channel the pieces installed into the agents call for sessions the daemon did not start:
// permission requests held until a decision, answers given at the keyboard, and the agents'
// "needs you" and end-of-turn signals, each read by its agent's own member.
#include <algorithm>
#include <optional>

#include "agents/agent.hpp"
#include "agents/channel.hpp"
#include "api/handlers.hpp"
#include "api/json_body.hpp"
#include "util/blocking.hpp"
#include "util/wakeup.hpp"

#include <boost/asio/this_coro.hpp>

namespace api {
namespace {

constexpr std::string_view kChannelHeader = "x-mosswell-channel";

std::optional<models::AgentType> agent_named(std::string_view name) {
    for (const auto& a : agents::all())
        if (models::to_string(a.type) == name) return a.type;
    return std::nullopt;
}

// A session the daemon runs itself asks through its run's own hook: the installed pieces, which
// fire for it too, must not make it ask twice.
bool asked_by_a_run(const AppState& state, const std::string& session_id) {
    for (const auto& run : state.runs->list())
        if (!run.finished && run.session_id == session_id && run.approvals == runs::Approvals::Remote) return true;
    return false;
}

// "No decision": the agent goes on asking at the keyboard.
Response no_answer() { return text_response(200, ""); }

boost::asio::awaitable<Response> hold_permission(State state, const RequestHead& head, const agents::Agent& agent,
                                                 agents::ChannelEvent ev) {
    if (ev.session_id.empty() || asked_by_a_run(*state, ev.session_id)) co_return no_answer();
    approvals::Approval a;
    a.session_id = std::move(ev.session_id);
    a.agent_type = agent.type;
    a.tool_name = std::move(ev.tool_name);
    if (ev.tool_input.is_object()) {
        auto kept = approvals::keep_input(ev.tool_input);
        a.tool_input = std::move(kept.value);
        a.tool_input_cut = kept.cut;
    } else {
        a.tool_input = nlohmann::json::object();
    }
    a.cwd = std::move(ev.cwd);
    a.tool_use_id = std::move(ev.tool_use_id);
    ev.tool_input = nullptr;

    // The person may answer at the keyboard meanwhile, which makes the agent hang up (a No) or
    // report the tool's use (a Yes, through another call); nobody deciding in time leaves the
    // question with them.
    // Named, not temporaries of the co_await expression (GCC 12 destroys those twice).
    auto held = hold_for_decision(state, head, std::move(a), std::string("terminal"), std::string(),
                                  OnTimeout::LeaveToAsker);
    auto outcome = co_await std::move(held);
    if (outcome.by != "remote") co_return no_answer();
    co_return text_response(200, agent.approval_answer(
                                     agents::ChannelDecision{outcome.decision == approvals::Decision::Allow,
                                                             outcome.message}));
}

}  // namespace

// Answers only a loopback peer presenting the channel secret and no Authorization header, never
// a relayed request; the refusals say nothing of why.
boost::asio::awaitable<Response> agent_channel(State state, const RequestHead& head, std::string_view rest,
                                               const BodySource& body) {
    if (head.door != Door::Http) co_return text_response(404, "");
    if (!head.peer_loopback || head.authorization || state->channel_secret.empty())
        co_return text_response(403, "");
    if (!head.headers) co_return text_response(403, "");
    auto presented = head.headers->find(kChannelHeader);
    if (presented == head.headers->end() || !agents::channel::secret_matches(state->channel_secret, presented->value()))
        co_return text_response(403, "");
    if (head.method != http::verb::post) co_return text_response(405, "");

    rest = rest.substr(0, rest.find('?'));
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) co_return text_response(404, "");
    auto type = agent_named(rest.substr(0, slash));
    std::string event(rest.substr(slash + 1));
    if (!type || event.empty() || event.find('/') != std::string::npos) co_return text_response(404, "");
    const agents::Agent& agent = agents::of(*type);
    if (!agent.channel_event || !agent.approval_answer) co_return text_response(404, "");

    std::optional<agents::ChannelEvent> ev;
    {
        BodyResult got = co_await body();
        if (got.kind == BodyResult::Kind::TooLarge)
            co_return text_response(413, "Failed to buffer the request body: length limit exceeded");
        if (got.kind == BodyResult::Kind::Failed)
            co_return text_response(400, "Failed to buffer the request body: " + got.reason);
        nlohmann::json shallow;
        if (auto rejected = parse_json_body(got.body, shallow, {"_"})) co_return *rejected;
        auto whole = nlohmann::json::parse(got.body, nullptr, false);
        if (!whole.is_object()) co_return text_response(422, "Failed to deserialize the JSON body into the target type");
        ev = agent.channel_event(event, whole);
    }
    state->agent_links->set_live(*type, true);
    if (!ev) co_return no_answer();

    const std::string agent_type(models::to_string(*type));
    switch (ev->kind) {
        case agents::ChannelEvent::Kind::Permission: {
            // Named, not a temporary of the co_await expression (GCC 12 destroys those twice).
            auto held = hold_permission(state, head, agent, std::move(*ev));
            co_return co_await std::move(held);
        }
        case agents::ChannelEvent::Kind::Resolved:
            if (auto id = state->approvals->find_terminal(ev->session_id, ev->tool_use_id, ev->tool_name,
                                                          ev->tool_input.is_object() ? ev->tool_input : nlohmann::json()))
                state->approvals->end(*id, "terminal", "");
            break;
        case agents::ChannelEvent::Kind::SessionEnd:
            for (const auto& id : state->approvals->terminal_of_session(ev->session_id))
                state->approvals->end(id, "terminal", "");
            break;
        case agents::ChannelEvent::Kind::Attention:
            state->journal->publish("session.attention", {{"sessionId", ev->session_id},
                                                          {"agentType", agent_type},
                                                          {"reason", ev->reason},
                                                          {"message", ev->message}});
            break;
        case agents::ChannelEvent::Kind::Turn:
            state->journal->publish("session.turn",
                                    {{"sessionId", ev->session_id}, {"agentType", agent_type}, {"lastMessage", ev->message}});
            break;
        case agents::ChannelEvent::Kind::Other: break;
    }
    co_return no_answer();
}

}  // namespace api

namespace api {

// Each agent the daemon can install into, by name: whether its pieces are in place (read from
// the agent's own files) and whether its channel works.
Awaitable list_agents(State state, Request&) {
    agents::InstallPlace place{state->home, state->data_dir, state->program};
    auto work = [&place] {
        std::vector<std::pair<std::string, bool>> found;
        for (const auto& a : agents::all())
            if (a.installed) found.emplace_back(std::string(models::to_string(a.type)), a.installed(place));
        return found;
    };
    auto found = co_await util::run_blocking(*state->blocking, work);
    std::sort(found.begin(), found.end());
    auto list = nlohmann::json::array();
    for (const auto& [name, installed] : found) {
        bool live = installed && state->agent_links->live(*agent_named(name));
        list.push_back({{"agentType", name}, {"installed", installed}, {"live", live}});
    }
    co_return json_response(200, {{"agents", std::move(list)}});
}

}  // namespace api
