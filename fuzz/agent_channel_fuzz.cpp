// What the agents' installed pieces post to the channel, and the events of OpenCode's server: the
// first line names the event, the rest is the body. Every agent's reading of it never fails, what
// it keeps of a tool's input stays within the approvals' bounds, and its answer is JSON.
#include <string>

#include <nlohmann/json.hpp>

#include "agents/agent.hpp"
#include "agents/opencode/server.hpp"
#include "approvals.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz_text(data, size);
    auto nl = text.find('\n');
    std::string_view name = text.substr(0, nl);
    std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto body = nlohmann::json::parse(rest, nullptr, false);
    // A body that is no JSON reaches the agents as the route gives it: not an object.
    if (body.is_discarded()) body = nlohmann::json();

    for (const auto& agent : agents::all()) {
        if (!agent.channel_event) continue;
        auto e = agent.channel_event(name, body);
        if (!e) continue;
        if (e->kind != agents::ChannelEvent::Kind::Other) FUZZ_CHECK(!e->session_id.empty());
        if (e->kind == agents::ChannelEvent::Kind::Attention)
            FUZZ_CHECK(e->reason == "permission" || e->reason == "question" || e->reason == "idle");
        auto kept = approvals::keep_input(e->tool_input);
        FUZZ_CHECK(kept.value.dump().size() <= approvals::kMaxInputBytes);
        for (bool allow : {true, false}) {
            auto answer = nlohmann::json::parse(agent.approval_answer({allow, e->message}), nullptr, false);
            FUZZ_CHECK(answer.is_object());
        }
    }

    auto served = agents::opencode::server_event(body, name);
    if (served.kind == agents::opencode::ServerEvent::Kind::Permission) {
        FUZZ_CHECK(!served.permission_id.empty());
        FUZZ_CHECK(!served.tool_name.empty());
    }

    // The same body as OpenCode's server streams it, cut anywhere: the same events come out.
    agents::opencode::EventStream whole, pieces;
    whole.feed(rest);
    for (std::size_t i = 0; i < rest.size(); i += 7) pieces.feed(rest.substr(i, 7));
    FUZZ_CHECK(whole.take() == pieces.take());
    return 0;
}
