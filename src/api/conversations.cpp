#include "api/conversations.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "agents/agent.hpp"
#include "api/agent_runner.hpp"
#include "api/extract.hpp"
#include "api/handlers.hpp"
#include "logging.hpp"
#include "platform/child_process.hpp"
#include "platform/config_dir.hpp"
#include "util/blocking.hpp"
#include "util/text.hpp"

namespace api {

Response launch_conversation(std::string_view agent_type, const std::string& cwd, const std::string& osascript) {
    std::error_code ec;
    if (!std::filesystem::is_directory(cwd, ec)) return error_response(400, "directory not found");
    std::string agent = util::to_lower_unicode(agent_type);
    const auto table = agents::all();
    if (agent.empty() || std::none_of(table.begin(), table.end(), [&](const agents::Agent& a) {
            return a.follow_up && a.program == agent;
        }))
        return error_response(400, "unsupported agent");

    platform::SpawnRequest spawn;
    spawn.program = osascript;
    spawn.args = {"-e", agent_runner::terminal_script(cwd, agent)};
    if (auto started = platform::spawn_detached(spawn); !started) {
        logging::warn("mosswell_daemon::api", "could not launch Terminal", {{"error", started.error().describe()}});
        return error_response(500, "could not launch Terminal: " + started.error().message);
    }
    return json_response(
        201, {{"agentType", agent}, {"cwd", cwd}, {"launcher", "macos-terminal"}, {"terminalSession", nullptr}});
}

Awaitable create_conversation(State state, Request& req) {
    BodyReader body(req.body, "CreateConversation");
    std::string agent_type = body.required_string("agentType");
    std::string cwd = body.required_string("cwd");
    if (body.rejection()) co_return *body.rejection();
    std::string osascript = platform::osascript_path();
    auto work = [&] { return launch_conversation(agent_type, cwd, osascript); };
    co_return co_await util::run_blocking(*state->blocking, work);
}

}  // namespace api
