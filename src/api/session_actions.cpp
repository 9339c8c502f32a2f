#include "api/session_actions.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "api/extract.hpp"
#include "api/handlers.hpp"
#include "logging.hpp"
#include "platform/child_process.hpp"
#include "platform/config_dir.hpp"
#include "util/base64.hpp"
#include "util/blocking.hpp"
#include "util/home.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "util/uuid.hpp"

namespace api {
namespace fs = std::filesystem;

namespace {

bool safe_file_name_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

util::Status write_whole_file(const fs::path& path, std::string_view bytes) {
    util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return util::os_error(errno);
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::os_error(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return util::success();
}

// Saves the picture and returns its full path.
util::Result<std::string> save_attachment(const fs::path& dir, const std::string& id, std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return util::os_error(ec.value());
    fs::path file = dir / attachment_file_name(id, util::uuid_v4());
    if (auto written = write_whole_file(file, bytes); !written) return written.error();
    return file.string();
}

}  // namespace

std::optional<std::pair<std::string_view, std::vector<std::string>>> agent_command(models::AgentType type,
                                                                                   const std::string& id,
                                                                                   const std::string& message) {
    using models::AgentType;
    // The message is text, whatever it starts with: after "--" no program reads it as options.
    switch (type) {
        case AgentType::Claude:
            return std::pair{"claude", std::vector<std::string>{"-r", id, "-p", "--output-format", "text", "--", message}};
        case AgentType::Codex: return std::pair{"codex", std::vector<std::string>{"exec", "resume", "--", id, message}};
        // `opencode run` joins its message arguments, quoting those that hold a space and taking
        // numbers for numbers; what it reads from standard input it takes unchanged.
        case AgentType::Opencode: return std::pair{"opencode", std::vector<std::string>{"run", "--session", id}};
        default: return std::nullopt;
    }
}

std::vector<fs::path> agent_search_dirs(const std::optional<fs::path>& home) {
    std::vector<fs::path> dirs;
    if (home) {
        dirs.push_back(*home / ".local" / "bin");
        dirs.push_back(*home / ".cargo" / "bin");
    }
    dirs.emplace_back("/opt/homebrew/bin");
    dirs.emplace_back("/usr/local/bin");
    return dirs;
}

std::string agent_executable_in(std::string_view name, const std::vector<fs::path>& dirs) {
    for (const auto& dir : dirs) {
        fs::path candidate = dir / name;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return util::to_utf8_lossy(candidate.string());
    }
    return std::string(name);
}

std::optional<runs::Approvals> parse_approvals(const std::optional<std::string>& value) {
    if (!value || *value == "cli") return runs::Approvals::Cli;
    if (*value == "remote") return runs::Approvals::Remote;
    return std::nullopt;
}

std::string claude_hook_settings(const std::string& url, int timeout_secs) {
    nlohmann::json hook = {{"type", "http"}, {"url", url}, {"timeout", timeout_secs}};
    nlohmann::json settings = {
        {"hooks", {{"PermissionRequest", nlohmann::json::array({{{"matcher", "*"}, {"hooks", {hook}}}})}}}};
    return settings.dump();
}

std::string agent_executable(std::string_view name) { return agent_executable_in(name, agent_search_dirs(util::home_dir())); }

std::string attachment_file_name(std::string_view id, std::string_view uuid) {
    std::string safe(id);
    for (char& c : safe)
        if (!safe_file_name_byte(c)) c = '_';
    return "session-" + safe + "-" + std::string(uuid) + ".jpg";
}

Response send_message(const std::vector<models::AgentSession>& sessions, const std::string& id,
                      std::string_view message, const std::optional<std::string>& image_data,
                      const MessageContext& context) {
    std::string text(util::trim_unicode(message));
    if (text.empty()) return error_response(400, "message required");

    const models::AgentSession* session = nullptr;
    for (const auto& s : sessions) {
        if (s.id == id) {
            session = &s;
            break;
        }
    }
    if (!session) return error_response(404, "session not found");
    if (!session->cwd) return error_response(400, "session has no working directory");
    std::string cwd = *session->cwd;

    if (image_data && !image_data->empty()) {
        auto bytes = util::decode_base64_strict(*image_data);
        if (!bytes) return error_response(400, "invalid image attachment");
        if (bytes->size() > kMaxImageBytes) return error_response(413, "image is larger than 15 MB");
        auto saved = save_attachment(context.attachments_dir, id, *bytes);
        if (!saved) return error_response(500, "could not save image: " + saved.error().message);
        text += "\n\n[Attached image saved at " + *saved + "]";
    }

    auto command = agent_command(session->agent_type, id, text);
    if (!command)
        return error_response(501,
                              "sending messages remotely is currently supported for Claude, Codex, and OpenCode sessions");

    if (context.approvals == runs::Approvals::Remote && session->agent_type != models::AgentType::Claude) {
        // Neither has an HTTP permission hook: Codex's exec allows only command hooks (which it
        // must be told to trust), opencode run rejects a tool set to "ask" at once.
        std::string agent = session->agent_type == models::AgentType::Codex ? "Codex" : "OpenCode";
        return error_response(501, "remote approvals are not supported for " + agent + " sessions");
    }

    platform::SpawnRequest spawn;
    spawn.program = context.executable(command->first);
    spawn.args = std::move(command->second);
    // Programs that take their directory from PWD (OpenCode does) must not see the daemon's.
    spawn.env = {{"PWD", cwd}};
    // Codex and OpenCode add what they read from a standard input that is no terminal to the
    // message, and wait for its end, so the daemon's is never theirs. OpenCode reads the message
    // there; Codex reads it there when it is "-".
    if (session->agent_type == models::AgentType::Opencode || (session->agent_type == models::AgentType::Codex && text == "-"))
        spawn.input = text;
    else
        spawn.input = "";
    spawn.cwd = std::move(cwd);
    spawn.discard_output = true;
    if (!context.runs) {
        if (auto started = platform::spawn_detached(spawn); !started) {
            logging::warn("mosswell_daemon::api", "could not start agent", {{"error", started.error().describe()}});
            return error_response(500, "could not start agent: " + started.error().message);
        }
        return json_response(202, {{"id", id}});
    }

    auto begun = context.runs->begin(*session, context.approvals);
    if (!begun) return error_response(503, begun.error().message);
    if (context.approvals == runs::Approvals::Remote) {
        // Options go before the "--" that makes the message text.
        auto end_of_options = std::find(spawn.args.begin(), spawn.args.end(), "--");
        spawn.args.insert(end_of_options, {"--settings", claude_hook_settings(begun->hook_url,
                                                                              context.runs->hook_timeout_secs())});
    }
    auto pid = platform::spawn_owned(spawn);
    if (!pid) {
        logging::warn("mosswell_daemon::api", "could not start agent", {{"error", pid.error().describe()}});
        context.runs->failed(begun->run_id);
        return error_response(500, "could not start agent: " + pid.error().message);
    }
    context.runs->started(begun->run_id, *pid);
    return json_response(202, {{"id", id}, {"runId", begun->run_id}});
}

Awaitable send_session_message(State state, Request& req) {
    BodyReader body(req.body, "SendSessionMessage");
    std::string message = body.required_string("message");
    auto image_data = body.optional_string("imageData");
    auto approvals_text = body.optional_string("approvals");
    if (body.rejection()) co_return *body.rejection();
    auto approvals = parse_approvals(approvals_text);
    if (!approvals) co_return error_response(400, "approvals must be \"cli\" or \"remote\"");

    // The snapshot stays alive (and unchanged) until the agent has been started.
    auto sessions = state->sessions->load();
    MessageContext context;
    context.attachments_dir = platform::config_dir().value_or(fs::path(".")) / "Mosswell" / "Attachments";
    context.executable = [](std::string_view name) { return agent_executable(name); };
    context.approvals = *approvals;
    auto control = run_control(state);
    context.runs = control.get();
    auto work = [&] { return send_message(*sessions, req.params[0], message, image_data, context); };
    co_return co_await util::run_blocking(*state->blocking, work);
}

}  // namespace api
