#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/handlers.hpp"
#include "project_activity/project_activity.hpp"

namespace api {

Awaitable project_activity(State state, Request&) {
    // The flag first: the refresh publishes the summary before it clears the flag, so a cleared
    // flag read here means the summary read next is the finished one.
    bool refreshing = state->activity_refreshing->load(std::memory_order_acquire);
    auto summary = state->activity_cache->load();
    if (!summary->has_value() && !refreshing) {
        // Started here or by a request just before: running either way.
        refreshing = true;
        if (!state->activity_refreshing->exchange(true)) {
            // Nobody waits for the refresh: this answer and those after it say it is running.
            if (state->activity_keeper) {
                state->activity_keeper->start();
            } else {
                auto executor = co_await boost::asio::this_coro::executor;
                boost::asio::co_spawn(executor,
                                      project_activity::refresh(state->db, state->activity_cache,
                                                                state->activity_refreshing, state->blocking),
                                      boost::asio::detached);
            }
        }
    }
    co_return shared_json_response(state->activity_answers[refreshing]->get(summary, [&](const ActivitySummary& s) {
        auto projects = nlohmann::json::array();
        if (s.has_value())
            for (const auto& p : *s) projects.push_back(project_activity::to_json(p));
        return dump_json({{"projects", std::move(projects)}, {"refreshing", refreshing}});
    }));
}

}  // namespace api
