#pragma once
// Every HTTP handler, one file of them per area.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "api/response.hpp"
#include "api/router.hpp"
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

// conversations.cpp
Awaitable create_conversation(State state, Request& req);

}  // namespace api
