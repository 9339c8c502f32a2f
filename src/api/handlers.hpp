#pragma once
// Every HTTP handler, one file of them per area.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "api/response.hpp"
#include "api/router.hpp"
#include "api/session_actions.hpp"
#include "app_state.hpp"

namespace api {

using Awaitable = boost::asio::awaitable<Response>;
using State = std::shared_ptr<AppState>;

// status.cpp
Awaitable status(State state, Request& req);
Awaitable capabilities(State state, Request& req);

// processes.cpp
Awaitable list_processes(State state, Request& req);

// repos.cpp
Awaitable list_repos(State state, Request& req);
Awaitable watch_repo(State state, Request& req);
// search.cpp
Awaitable search(State state, Request& req);

// tasks.cpp
Awaitable list_tasks(State state, Request& req);
Awaitable create_task(State state, Request& req);
Awaitable update_task(State state, Request& req);
Awaitable delete_task(State state, Request& req);

// sessions.cpp
Awaitable list_sessions(State state, Request& req);
Awaitable get_session(State state, Request& req);
// activity.cpp
Awaitable project_activity(State state, Request& req);
// session_actions.cpp
Awaitable send_session_message(State state, Request& req);

// runs.cpp: runs, approvals and the agents' permission hook
Awaitable list_runs(State state, Request& req);
Awaitable get_run(State state, Request& req);
Awaitable create_run(State state, Request& req);
Awaitable stop_run(State state, Request& req);
Awaitable list_approvals(State state, Request& req);
Awaitable decide_approval(State state, Request& req);
// Holds a permission request on the approvals board until someone decides it, its asker hangs up
// (then ended by `gone_by`, with `gone_message`) or its time runs out: denied, or, for an asker
// who can still answer it themselves, ended by "timeout" with the question left to them.
enum class OnTimeout { Deny, LeaveToAsker };
boost::asio::awaitable<approvals::Outcome> hold_for_decision(State state, const RequestHead& head,
                                                              approvals::Approval a, std::string gone_by,
                                                              std::string gone_message, OnTimeout on_timeout);
// The run's secret is the rest of the path after the hook prefix.
boost::asio::awaitable<Response> permission_hook(State state, const RequestHead& head, std::string_view secret,
                                                 const BodySource& body);
// The run control the message handler records its runs with.
std::unique_ptr<RunControl> run_control(const State& state);

// agent_channel.cpp: `rest` is the path after the channel prefix, "<agent>/<event>".
boost::asio::awaitable<Response> agent_channel(State state, const RequestHead& head, std::string_view rest,
                                               const BodySource& body);
Awaitable list_agents(State state, Request& req);

// events.cpp
Awaitable get_events(State state, Request& req);
Awaitable stream_events(State state, Request& req);

// push.cpp
Awaitable push_key(State state, Request& req);
Awaitable list_push_subscriptions(State state, Request& req);
Awaitable create_push_subscription(State state, Request& req);
Awaitable delete_push_subscription(State state, Request& req);

// conversations.cpp
Awaitable create_conversation(State state, Request& req);

}  // namespace api
