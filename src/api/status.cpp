#include "api/handlers.hpp"

namespace api {

Awaitable status(State, Request&) { co_return json_response(200, {{"status", "ok"}, {"version", "0.1.0"}}); }

Awaitable capabilities(State, Request&) {
    co_return json_response(200, {{"conversationLauncher", "macos-terminal"},
                                  {"platform", "macos"},
                                  {"supportedAgents", {"claude", "codex", "opencode"}},
                                  {"terminalStreaming", false}});
}

}  // namespace api
