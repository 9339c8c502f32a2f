#include "api/handlers.hpp"
#include "push/subscriptions.hpp"
#include "util/blocking.hpp"

namespace api {

Awaitable push_key(State state, Request&) {
    if (state->push_public_key.empty()) co_return error_response(503, "push is not available: the daemon has no push key");
    co_return json_response(200, {{"publicKey", state->push_public_key}});
}

Awaitable list_push_subscriptions(State state, Request&) {
    auto work = [&] { return push::list(*state->db); };
    auto subs = co_await util::run_blocking(*state->blocking, work);
    if (!subs) co_return error_response(500, subs.error().message);
    auto out = nlohmann::json::array();
    for (const auto& s : *subs) out.push_back(push::to_json(s));
    co_return json_response(200, {{"subscriptions", std::move(out)}});
}

Awaitable create_push_subscription(State state, Request& req) {
    auto sub = push::parse_subscription(req.body);
    if (!sub) co_return error_response(400, sub.error().message);
    auto work = [&] { return push::save(*state->db, std::move(*sub)); };
    auto saved = co_await util::run_blocking(*state->blocking, work);
    if (!saved) co_return error_response(500, saved.error().message);
    co_return json_response(saved->created ? 201 : 200, push::to_json(saved->subscription));
}

Awaitable delete_push_subscription(State state, Request& req) {
    const std::string& id = req.params[0];
    auto work = [&] { return push::remove(*state->db, id); };
    auto removed = co_await util::run_blocking(*state->blocking, work);
    if (!removed) co_return error_response(500, removed.error().message);
    if (!*removed) co_return error_response(404, "push subscription not found");
    co_return json_response(200, {{"deleted", id}});
}

}  // namespace api
