/*
 * Answers two fixed requests, the daemon's status with its version and its capabilities, from JSON
 * built once and then reused.
 */
#include "api/handlers.hpp"

// The build defines the version once, from the project's version.
#ifndef MOSSWELL_VERSION
#error "MOSSWELL_VERSION must be defined by the build"
#endif

namespace api {
namespace {

// Constant answers, serialised once.
Response constant_json(const nlohmann::json& value) {
    Response r;
    r.content_type = "application/json";
    // Copies of the response share this one string, so answering does not copy the text.
    r.shared_body = std::make_shared<const std::string>(dump_json(value));
    return r;
}

}  // namespace

Awaitable status(State, Request&) {
    // Built by the first request; C++ makes this initialisation happen once even when several
    // threads arrive together.
    static const Response answer = constant_json({{"status", "ok"}, {"version", MOSSWELL_VERSION}});
    co_return answer;
}

Awaitable capabilities(State, Request&) {
    static const Response answer = constant_json({{"conversationLauncher", "macos-terminal"},
                                                  {"platform", "macos"},
                                                  {"supportedAgents", {"claude", "codex", "opencode"}},
                                                  {"terminalStreaming", false}});
    co_return answer;
}

}  // namespace api
