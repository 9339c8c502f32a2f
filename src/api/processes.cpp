#include "api/handlers.hpp"

namespace api {

Awaitable list_processes(State state, Request&) {
    auto list = state->processes->load();
    auto items = nlohmann::json::array();
    for (const auto& p : *list) items.push_back(models::to_json(p));
    co_return json_response(200, {{"processes", std::move(items)}});
}

}  // namespace api
