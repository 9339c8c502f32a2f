#include "api/handlers.hpp"

namespace api {

Awaitable list_processes(State state, Request&) {
    co_return shared_json_response(state->process_listing->get(state->processes->load(), [](const auto& list) {
        auto items = nlohmann::json::array();
        for (const auto& p : list) items.push_back(models::to_json(p));
        return dump_json({{"processes", std::move(items)}});
    }));
}

}  // namespace api
