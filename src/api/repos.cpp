#include "api/handlers.hpp"
#include "util/blocking.hpp"
#include "util/time.hpp"

namespace api {

Awaitable list_repos(State state, Request&) {
    co_return shared_json_response(state->repo_listing->get(state->repos->load(), [](const auto& list) {
        auto items = nlohmann::json::array();
        for (const auto& r : list) items.push_back(models::to_json(r));
        return dump_json({{"repos", std::move(items)}});
    }));
}

Awaitable watch_repo(State state, Request& req) {
    const auto& body = req.body;
    if (!body.is_object() || !body.contains("path") || !body["path"].is_string())
        co_return error_response(400, "path required");
    std::string path = body["path"].get<std::string>();
    std::string added_at = util::format_rfc3339_offset(util::now());

    auto work = [&]() -> util::Result<int> {
        auto lease = state->db->acquire();
        if (!lease) return lease.error();
        auto stmt = (*lease)->prepare("INSERT OR REPLACE INTO watched_repos (path, added_at) VALUES (?, ?)");
        if (!stmt) return stmt.error();
        stmt->bind(1, path).bind(2, added_at);
        return stmt->run();
    };
    auto result = co_await util::run_blocking(*state->blocking, work);
    if (!result) co_return error_response(500, result.error().message);
    co_return json_response(201, {{"path", path}});
}

}  // namespace api
