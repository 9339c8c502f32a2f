/*
 * Takes a request to message an existing session, or to open a new one, as far as a started agent
 * program. Input is checked first, then a run is recorded through RunControl, then the process is
 * started; when that start fails, the recorded run is marked failed. With remote approvals and a
 * board, Codex and OpenCode messages go through those programs' own servers. Other messages start
 * a child whose output the run keeps, or a detached process when the context has no RunControl.
 * Answer 202 means that the agent was started, not that its turn is over.
 */
#include "api/session_actions.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "agents/agent.hpp"
#include "agents/codex/app_server.hpp"
#include "agents/opencode/server.hpp"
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

// The ranges are spelled out in ASCII, so the locale has no say. Each byte of a multi-byte UTF-8
// character falls outside them, as does the slash.
bool safe_file_name_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Creates the file or empties an existing one; the umask narrows mode 0666. Empty input succeeds
// and gives an empty file.
util::Status write_whole_file(const fs::path& path, std::string_view bytes) {
    util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return util::os_error(errno);
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            // A signal interrupted the call before it wrote anything, so the same bytes are tried
            // again.
            if (errno == EINTR) continue;
            return util::os_error(errno);
        }
        // write may accept less than it was offered: if it takes 4 of 10 bytes, the next pass
        // offers the remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return util::success();
}

// Saves the picture and returns its full path.
util::Result<std::string> save_attachment(const fs::path& dir, const std::string& id, std::string_view bytes) {
    std::error_code ec;
    // A directory that already exists is no error here, so this can run before each picture.
    fs::create_directories(dir, ec);
    if (ec) return util::os_error(ec.value());
    // The fresh UUID gives every picture a name of its own; without it, O_TRUNC would wipe the
    // session's previous one.
    fs::path file = dir / attachment_file_name(id, util::uuid_v4());
    if (auto written = write_whole_file(file, bytes); !written) return written.error();
    return file.string();
}

// A Codex run whose permission requests come to the daemon: the turn goes through Codex's own
// server, which asks the daemon (its client) for each one.
RunControl::Info run_info(const models::AgentSession& session, const std::string& text) {
    // The closing false is new_session: this run continues a session whose identifier is already
    // known.
    return {session.id, session.agent_type, session.cwd.value_or(""), text, false};
}

// The caller must have checked that the session has a cwd and that context.runs is set, as both
// are dereferenced without a test. send_message does so before it chooses this path.
Response send_codex_turn(const models::AgentSession& session, const std::string& text, const MessageContext& context) {
    // The run comes before the process because the turn carries its run_id.
    auto begun = context.runs->begin(run_info(session, text), runs::Approvals::Remote);
    if (!begun) return error_response(503, begun.error().message);
    agents::codex::TurnRequest turn;
    turn.program = context.executable(agents::of(models::AgentType::Codex).program);
    turn.cwd = *session.cwd;
    turn.env = {{"PWD", *session.cwd}};
    turn.thread_id = session.id;
    turn.message = text;
    turn.run_id = begun->run_id;
    turn.board = context.runs->board();
    auto pid = agents::codex::start_turn(turn);
    if (!pid) {
        logging::warn("mosswell_daemon::api", "could not start agent", {{"error", pid.error().describe()}});
        context.runs->failed(begun->run_id);
        return error_response(500, "could not start agent: " + pid.error().message);
    }
    // Only a pid comes back from the Codex driver, so this is the overload that takes a pid and
    // not a Child.
    context.runs->started(begun->run_id, *pid);
    return json_response(202, {{"id", session.id}, {"runId", begun->run_id}});
}

// Starts the agent's program for a recorded run, its output (standard error too) kept by the run.
Response start_recorded(const agents::FollowUp& command, const std::string& cwd, const std::string& run_id,
                        const MessageContext& context) {
    // The run must already have been begun by the caller. On failure it is marked failed here, so
    // callers only pass the error response on.
    platform::ChildOptions options;
    options.argv.reserve(command.args.size() + 1);
    options.argv.push_back(context.executable(command.program));
    options.argv.insert(options.argv.end(), command.args.begin(), command.args.end());
    // Programs that take their directory from PWD (OpenCode does) must not see the daemon's.
    options.env = {{"PWD", cwd}};
    // The command's own variables follow PWD in the list.
    options.env.insert(options.env.end(), command.env.begin(), command.env.end());
    // Never the daemon's standard input: a program that reads one that is no terminal waits for
    // its end, and may add what it read to the message.
    options.input = command.input;
    options.cwd = cwd;
    options.output = platform::ChildOptions::Output::Capture;
    options.error_to_output = true;
    auto child = platform::Child::start(options);
    if (!child) {
        logging::warn("mosswell_daemon::api", "could not start agent", {{"error", child.error().describe()}});
        context.runs->failed(run_id);
        return error_response(500, "could not start agent: " + child.error().message);
    }
    // Ownership of the child passes to the run, which reaps it; nothing here may touch the child
    // afterwards.
    context.runs->started(run_id, std::move(*child));
    // The empty object is never sent: both callers test for status 202 and then build their own
    // body.
    return json_response(202, {});
}

// Accepts either the program's name or the type's name. The caller must already have lowercased
// the text, since the comparison is exact.
bool names_agent(const agents::Agent& agent, std::string_view lowered) {
    return !lowered.empty() && (lowered == agent.program || lowered == models::to_string(agent.type));
}

// An OpenCode run whose permission requests come to the daemon: the turn goes through OpenCode's
// own server, whose questions the daemon answers.
Response send_opencode_turn(const models::AgentSession& session, const std::string& text,
                            const MessageContext& context) {
    auto begun = context.runs->begin(run_info(session, text), runs::Approvals::Remote);
    if (!begun) return error_response(503, begun.error().message);
    agents::opencode::ServedTurn turn;
    turn.program = context.executable(agents::of(models::AgentType::Opencode).program);
    turn.cwd = *session.cwd;
    turn.env = {{"PWD", *session.cwd}};
    turn.session_id = session.id;
    turn.message = text;
    turn.run_id = begun->run_id;
    turn.board = context.runs->board();
    // The callbacks are fetched before the start because they travel inside the turn. This is why
    // no started() call follows a successful start, unlike on the Codex path: `began` reports the
    // process instead.
    auto served = context.runs->started_served(begun->run_id);
    turn.began = std::move(served.began);
    turn.ended = std::move(served.ended);
    if (auto started = agents::opencode::start_served_turn(std::move(turn)); !started) {
        logging::warn("mosswell_daemon::api", "could not start agent", {{"error", started.error().describe()}});
        context.runs->failed(begun->run_id);
        return error_response(500, "could not start agent: " + started.error().message);
    }
    return json_response(202, {{"id", session.id}, {"runId", begun->run_id}});
}

}  // namespace

// Every refusal that depends on the request alone comes before begin(), so a rejected request
// leaves no run behind. The folder must equal a known one character for character: with "/a/b"
// known, "/a/b/" is refused.
Response start_new_session(const NewSessionRequest& request, const std::vector<std::string>& known_folders,
                           const MessageContext& context) {
    std::string text(util::trim_unicode(request.message));
    if (text.empty()) return error_response(400, "message required");
    if (text.find('\0') != std::string::npos) return error_response(400, "message must not contain a NUL byte");

    std::string lowered = util::to_lower_unicode(request.agent_type);
    // Kept in a local because `agent` below is an iterator into it.
    const auto table = agents::all();
    auto agent = std::find_if(table.begin(), table.end(), [&](const agents::Agent& a) { return names_agent(a, lowered); });
    if (agent == table.end()) return error_response(400, "unsupported agent");
    if (!agent->start_session)
        return error_response(501, "new sessions are not supported for " + std::string(agent->display_name));

    // Only a folder the daemon already knows: the phone must not have an agent work anywhere on
    // the machine.
    if (std::find(known_folders.begin(), known_folders.end(), request.cwd) == known_folders.end())
        return error_response(400, "cwd must be a registered repository or the folder of a known session");
    // A known folder may have been deleted since it was listed. With the error code, a path that
    // cannot be examined counts as no directory instead of throwing.
    std::error_code ec;
    if (!fs::is_directory(request.cwd, ec)) return error_response(400, "directory not found");

    if (context.approvals == runs::Approvals::Remote && !agent->remote_approvals)
        return error_response(501, "remote approvals are not supported for new " + std::string(agent->display_name) +
                                       " sessions");
    // There is no detached fallback here as in send_message, because the answer is the run's own
    // description.
    if (!context.runs) return error_response(503, "runs are not recorded");

    // The session identifier starts out empty, and the closing true marks the run as a new
    // session.
    RunControl::Info info{{}, agent->type, request.cwd, text, true};
    auto begun = context.runs->begin(info, context.approvals);
    if (!begun) return error_response(503, begun.error().message);
    agents::FollowUpOptions options;
    // With approvals in the command line the options keep their defaults, so no hook address
    // reaches the agent.
    if (context.approvals == runs::Approvals::Remote) {
        options.approval_url = begun->hook_url;
        options.approval_timeout_secs = context.runs->hook_timeout_secs();
    }
    // Having the function does not guarantee a command: it may still return nothing, and then the
    // run begun above has to be closed as failed.
    auto session = agent->start_session(text, options);
    if (!session) {
        context.runs->failed(begun->run_id);
        return error_response(501, "new sessions are not supported for " + std::string(agent->display_name));
    }
    // Some agents get an identifier chosen for them in advance. It is recorded before the start,
    // so the run is already tied to its session when the program begins.
    if (session->session_id) context.runs->learned_session(begun->run_id, *session->session_id);
    auto started = start_recorded(session->command, request.cwd, begun->run_id, context);
    if (started.status != 202) return started;
    // Described only after the start, so the answer reflects the started run and any identifier
    // learned above.
    return json_response(202, context.runs->describe(begun->run_id));
}

// Builds the command with default options, so without an approval hook. Gives nullopt both when
// the agent has no follow_up and when follow_up declines. The command's environment and input are
// not part of the result.
std::optional<std::pair<std::string_view, std::vector<std::string>>> agent_command(models::AgentType type,
                                                                                   const std::string& id,
                                                                                   const std::string& message) {
    const auto& agent = agents::of(type);
    if (!agent.follow_up) return std::nullopt;
    auto follow_up = agent.follow_up(id, message, {});
    if (!follow_up) return std::nullopt;
    return std::pair{follow_up->program, std::move(follow_up->args)};
}

// The order is the priority, since agent_executable_in stops at its first hit: a copy in the
// user's home wins over a system-wide one. Without a home directory only the two fixed directories
// remain.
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

// With "codex" present only in the second of two directories, the result is that directory's path
// plus "/codex". With no hit it is plain "codex", left for the process start to resolve.
std::string agent_executable_in(std::string_view name, const std::vector<fs::path>& dirs) {
    for (const auto& dir : dirs) {
        fs::path candidate = dir / name;
        std::error_code ec;
        // The error code overload turns a missing or unreadable directory into false, so the
        // search moves on to the next one.
        if (fs::is_regular_file(candidate, ec)) return util::to_utf8_lossy(candidate.string());
    }
    return std::string(name);
}

// The match is exact, case included: "Remote" gives nullopt, which send_session_message answers
// with 400.
std::optional<runs::Approvals> parse_approvals(const std::optional<std::string>& value) {
    if (!value || *value == "cli") return runs::Approvals::Cli;
    if (*value == "remote") return runs::Approvals::Remote;
    return std::nullopt;
}

// The directories are searched anew on each call, so an agent installed while the daemon runs is
// found by the next message.
std::string agent_executable(std::string_view name) { return agent_executable_in(name, agent_search_dirs(util::home_dir())); }

// The id "a/../b" becomes "a_.._b": the dots stay, but without slashes they cannot climb out of
// the directory. The extension is fixed and says nothing about the picture's actual format.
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
    // The agents read their message as text: a NUL byte would end it early or be refused.
    if (text.find('\0') != std::string::npos) return error_response(400, "message must not contain a NUL byte");

    // Points into the caller's vector, which must therefore outlive this call. If two sessions
    // share an id, the first one wins.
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

    // An absent picture and an empty string both mean that there is no attachment.
    if (image_data && !image_data->empty()) {
        auto bytes = util::decode_base64_strict(*image_data);
        if (!bytes) return error_response(400, "invalid image attachment");
        // The limit applies to the decoded bytes: exactly 15,728,640 still pass, which is
        // 20,971,520 characters of base64.
        if (bytes->size() > kMaxImageBytes) return error_response(413, "image is larger than 15 MB");
        auto saved = save_attachment(context.attachments_dir, id, *bytes);
        if (!saved) return error_response(500, "could not save image: " + saved.error().message);
        // The agent receives the picture only as a path within its message, so this has to happen
        // before the text is handed to any of the start paths below.
        text += "\n\n[Attached image saved at " + *saved + "]";
    }

    const agents::Agent& agent = agents::of(session->agent_type);
    if (!agent.follow_up)
        return error_response(501,
                              "sending messages remotely is currently supported for Claude, Codex, and OpenCode sessions");

    // Both server paths need a board for the permission requests to wait on. Without one, control
    // falls through to the ordinary command line, which takes remote approvals only if the agent's
    // remote_approvals is set.
    if (context.approvals == runs::Approvals::Remote && session->agent_type == models::AgentType::Codex &&
        context.runs && context.runs->board())
        return send_codex_turn(*session, text, context);
    if (context.approvals == runs::Approvals::Remote && session->agent_type == models::AgentType::Opencode &&
        context.runs && context.runs->board())
        return send_opencode_turn(*session, text, context);

    if (context.approvals == runs::Approvals::Remote && !agent.remote_approvals) {
        // Only an agent whose program can send its permission requests to the daemon takes them.
        return error_response(501, "remote approvals are not supported for " + std::string(agent.display_name) +
                                       " sessions");
    }

    // A run is recorded first: with remote approvals its hook's address goes on the command line.
    std::optional<RunControl::Begun> begun;
    agents::FollowUpOptions options;
    // Without a RunControl `begun` stays empty, and that is what selects the detached start
    // further down.
    if (context.runs) {
        auto recorded = context.runs->begin(run_info(*session, text), context.approvals);
        if (!recorded) return error_response(503, recorded.error().message);
        begun = std::move(*recorded);
        if (context.approvals == runs::Approvals::Remote) {
            options.approval_url = begun->hook_url;
            options.approval_timeout_secs = context.runs->hook_timeout_secs();
        }
    }
    auto follow_up = agent.follow_up(id, text, options);
    if (!follow_up) {
        if (begun) context.runs->failed(begun->run_id);
        return error_response(501,
                              "sending messages remotely is currently supported for Claude, Codex, and OpenCode sessions");
    }

    if (begun) {
        auto started = start_recorded(*follow_up, cwd, begun->run_id, context);
        if (started.status != 202) return started;
        return json_response(202, {{"id", id}, {"runId", begun->run_id}});
    }

    // No run exists on this path, so the answer carries the session's id but no runId.
    platform::SpawnRequest spawn;
    spawn.program = context.executable(follow_up->program);
    spawn.args = std::move(follow_up->args);
    // Programs that take their directory from PWD (OpenCode does) must not see the daemon's.
    spawn.env = {{"PWD", cwd}};
    for (auto& variable : follow_up->env) spawn.env.push_back(std::move(variable));
    // Never the daemon's standard input: a program that reads one that is no terminal waits for
    // its end, and may add what it read to the message.
    spawn.input = std::move(follow_up->input);
    spawn.cwd = std::move(cwd);
    spawn.discard_output = true;
    if (auto started = platform::spawn_detached(spawn); !started) {
        logging::warn("mosswell_daemon::api", "could not start agent", {{"error", started.error().describe()}});
        return error_response(500, "could not start agent: " + started.error().message);
    }
    return json_response(202, {{"id", id}});
}

Awaitable send_session_message(State state, Request& req) {
    BodyReader body(req.body, "SendSessionMessage");
    std::string message = body.required_string("message");
    auto image_data = body.optional_string("imageData");
    auto approvals_text = body.optional_string("approvals");
    // The reads above return even when a member is bad, so the rejection must be checked before
    // any of their values is used.
    if (body.rejection()) co_return *body.rejection();
    auto approvals = parse_approvals(approvals_text);
    if (!approvals) co_return error_response(400, "approvals must be \"cli\" or \"remote\"");

    // The snapshot stays alive (and unchanged) until the agent has been started.
    auto sessions = state->sessions->load();
    MessageContext context;
    context.attachments_dir = platform::config_dir().value_or(fs::path(".")) / "Mosswell" / "Attachments";
    context.executable = [](std::string_view name) { return agent_executable(name); };
    context.approvals = *approvals;
    // The context holds only a bare pointer, so this owner must live until the awaited work has
    // finished.
    auto control = run_control(state);
    context.runs = control.get();
    // Captures by reference: the locals live in the coroutine's frame, which remains while it is
    // suspended on the work.
    auto work = [&] { return send_message(*sessions, req.params[0], message, image_data, context); };
    co_return co_await util::run_blocking(*state->blocking, work);
}

}  // namespace api
