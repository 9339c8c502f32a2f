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

// tasks.cpp
Awaitable list_tasks(State state, Request& req);
Awaitable create_task(State state, Request& req);
Awaitable update_task(State state, Request& req);
Awaitable delete_task(State state, Request& req);

// session_actions.cpp
Awaitable send_session_message(State state, Request& req);

// conversations.cpp
Awaitable create_conversation(State state, Request& req);

}  // namespace api
