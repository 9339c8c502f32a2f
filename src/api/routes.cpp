#include "api/handlers.hpp"

namespace api {

std::shared_ptr<Router> build_router(std::shared_ptr<AppState> state) {
    using http::verb;
    auto router = std::make_shared<Router>(std::move(state));
    // JSON routes name the members their handlers read: nothing else of a body is kept.
    router->add(verb::get, "/status", BodyKind::None, status);
    router->add(verb::get, "/capabilities", BodyKind::None, capabilities);
    router->add(verb::get, "/processes", BodyKind::None, list_processes);
    router->add(verb::get, "/repos", BodyKind::None, list_repos);
    router->add(verb::get, "/project-activity", BodyKind::None, project_activity);
    router->add(verb::post, "/repos/watch", BodyKind::Json, watch_repo, {"path"});
    router->add(verb::get, "/sessions", BodyKind::None, list_sessions);
    router->add(verb::get, "/sessions/:id", BodyKind::None, get_session);
    router->add(verb::post, "/sessions/:id/messages", BodyKind::Json, send_session_message,
                {"message", "imageData", "approvals"});
    router->add(verb::post, "/conversations", BodyKind::Json, create_conversation, {"agentType", "cwd"});
    router->add(verb::get, "/search", BodyKind::None, search);
    router->add(verb::get, "/tasks", BodyKind::None, list_tasks);
    router->add(verb::post, "/tasks", BodyKind::Json, create_task, {"title", "description", "repoPath", "imageData"});
    router->add(verb::patch, "/tasks/:id", BodyKind::Json, update_task,
                {"title", "description", "status", "assignedSessionId", "repoPath", "imageData"});
    router->add(verb::delete_, "/tasks/:id", BodyKind::None, delete_task);
    router->add(verb::get, "/runs", BodyKind::None, list_runs);
    router->add(verb::post, "/runs", BodyKind::Json, create_run, {"agentType", "cwd", "message", "approvals"});
    router->add(verb::get, "/runs/:id", BodyKind::None, get_run);
    router->add(verb::post, "/runs/:id/stop", BodyKind::None, stop_run);
    router->add(verb::get, "/approvals", BodyKind::None, list_approvals);
    router->add(verb::post, "/approvals/:id", BodyKind::Json, decide_approval, {"decision", "message"});
    router->add(verb::get, "/events", BodyKind::None, get_events);
    router->add(verb::get, "/events/stream", BodyKind::None, stream_events);
    router->add(verb::get, "/agents", BodyKind::None, list_agents);
    router->add(verb::get, "/push/key", BodyKind::None, push_key);
    router->add(verb::get, "/push/subscriptions", BodyKind::None, list_push_subscriptions);
    router->add(verb::post, "/push/subscriptions", BodyKind::Json, create_push_subscription,
                {"endpoint", "keys{}", "events{}"});
    router->add(verb::delete_, "/push/subscriptions/:id", BodyKind::None, delete_push_subscription);
    router->set_hook(permission_hook);
    router->set_channel(agent_channel);
    return router;
}

}  // namespace api
