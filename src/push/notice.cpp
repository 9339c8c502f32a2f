/*
 * Turns a journal event into the JSON payload for a device, together with its lifetime and
 * urgency. notice_for picks a branch by event type, reads the event's fields, and looks up in the
 * shared AppState what the event lacks: a session's folder, or a run's agent, folder and session.
 * The small helpers shape these into title, body, tag and page address. Missing fields end as
 * empty strings or general wording, so a thin event still gives a notice, while an unknown type or
 * data of the wrong shape gives none.
 */
#include "push/notice.hpp"

#include <algorithm>

#include "agents/agent.hpp"
#include "approvals.hpp"

namespace push {
namespace {

// Cut at a character boundary, marked.
std::string cut(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // The text is longer than the limit here, so text[end] is a valid byte. Stepping back over
    // UTF-8 continuation bytes keeps a character whole: "aéb" at limit 2 would split the é, so end
    // moves to 1 and the result is "a…". The mark comes on top, so the result can be 3 bytes over
    // the limit.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text + "…";
}

// One space per character keeps the length, so a CRLF leaves two spaces.
std::string one_line(std::string text) {
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
    return text;
}

// A type without a display name is shown as it stands, and an empty one as "An agent", so a title
// has a subject either way.
std::string agent_name(const std::string& type) {
    for (const auto& a : agents::all())
        if (models::to_string(a.type) == type && !a.display_name.empty()) return std::string(a.display_name);
    return type.empty() ? "An agent" : type;
}

// The last part of the path: "/home/u/garden/" gives "garden". Both "/" and an empty path give an
// empty name, which who() takes as an unknown folder.
std::string project_of(const std::string& cwd) {
    std::string_view p = cwd;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    auto slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// A missing key and a value that is not a string both read as empty, so an odd event does not
// throw here.
std::string text_at(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "Claude Code in garden", or "Claude Code" where the folder is unknown.
std::string who(const std::string& agent_type, const std::string& cwd) {
    std::string name = agent_name(agent_type);
    std::string project = project_of(cwd);
    return project.empty() ? name : name + " in " + project;
}

// Empty for a null state, an unknown session or one without a folder; callers need no check of
// their own.
std::string session_cwd(const AppState* state, const std::string& session_id) {
    if (!state || !state->sessions || session_id.empty()) return {};
    auto sessions = state->sessions->load();
    for (const auto& s : *sessions)
        if (s.id == session_id) return s.cwd.value_or("");
    return {};
}

std::string session_url(const std::string& session_id) {
    return session_id.empty() ? "/app#/sessions" : "/app#/session/" + session_id;
}

}  // namespace

std::string short_input(const nlohmann::json& input, std::size_t limit) {
    if (input.is_string()) return cut(one_line(input.get<std::string>()), limit);
    if (input.is_object()) {
        // The order decides when several keys are present: a command wins over a path. The first
        // string found is taken, even an empty one.
        for (const char* key : {"command", "cmd", "file_path", "filePath", "path", "url", "pattern", "query"}) {
            auto it = input.find(key);
            if (it == input.end()) continue;
            if (it->is_string()) return cut(one_line(it->get<std::string>()), limit);
            if (it->is_array()) {  // argv
                std::string joined;
                // Parts that are not strings are left out: ["git", 7, "log"] gives "git log". If
                // nothing is left, the search goes on with the next key.
                for (const auto& part : *it)
                    if (part.is_string()) joined += (joined.empty() ? "" : " ") + part.get<std::string>();
                if (!joined.empty()) return cut(one_line(joined), limit);
            }
        }
    }
    // Without this, a tool with no input would be shown as "null" or "{}".
    if (input.is_null() || input.empty()) return {};
    return cut(input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), limit);
}

std::optional<Notice> notice_for(std::string_view type, const nlohmann::json& data, const AppState* state) {
    if (!data.is_object()) return std::nullopt;
    Notice n;
    n.type = std::string(type);
    nlohmann::json p = {{"type", type}};
    if (type == "approval.requested") {
        auto a = data.find("approval");
        if (a == data.end() || !a->is_object()) return std::nullopt;
        std::string id = text_at(*a, "id"), tool = text_at(*a, "toolName"), session = text_at(*a, "sessionId");
        std::string agent = text_at(*a, "agentType");
        std::string cwd = text_at(*a, "cwd");
        // The event's own folder wins; the session's is only the fallback.
        if (cwd.empty()) cwd = session_cwd(state, session);
        nlohmann::json input = a->value("toolInput", nlohmann::json());
        // Goes into the title, the input field and, when the tool has a name, the body, so a
        // higher limit costs the payload up to three times. Encryption takes at most
        // kMaxPlaintext, 4096 - 16 - 1 = 4079 bytes.
        std::string shown = short_input(input);
        std::string verb;
        // Names are matched exactly, case included. "Edit" on a.txt in garden ends as "… in garden
        // wants to edit: a.txt"; a name in neither list is spelled out after "wants to use".
        static constexpr std::string_view kRun[] = {"Bash", "shell", "exec_command", "local_shell", "bash"};
        static constexpr std::string_view kEdit[] = {"Edit", "Write", "MultiEdit", "NotebookEdit", "apply_patch", "edit", "write"};
        if (std::find(std::begin(kRun), std::end(kRun), tool) != std::end(kRun)) verb = "wants to run";
        else if (std::find(std::begin(kEdit), std::end(kEdit), tool) != std::end(kEdit)) verb = "wants to edit";
        else verb = "wants to use " + (tool.empty() ? std::string("a tool") : tool);
        p["title"] = who(agent, cwd) + " " + verb + (shown.empty() ? "" : ": " + shown);
        p["body"] = tool.empty() ? "Allow or deny on the page" : tool + (shown.empty() ? "" : " · " + shown);
        p["agent"] = agent_name(agent);
        p["project"] = project_of(cwd);
        p["tool"] = tool;
        p["input"] = shown;
        p["approvalId"] = id;
        p["sessionId"] = session;
        p["tag"] = "approval-" + id;
        p["url"] = session_url(session);
        // Worth nothing once the request times out.
        n.ttl = static_cast<int>(approvals::timeout_from_env().count());
        n.urgency = "high";
    } else if (type == "session.attention" || type == "session.turn") {
        std::string session = text_at(data, "sessionId");
        std::string agent = text_at(data, "agentType");
        std::string cwd = session_cwd(state, session);
        bool attention = type == "session.attention";
        std::string message = text_at(data, attention ? "message" : "lastMessage");
        p["title"] = who(agent, cwd) + (attention ? " needs you" : " finished its turn");
        p["body"] = cut(one_line(message), 200);
        p["agent"] = agent_name(agent);
        p["project"] = project_of(cwd);
        p["sessionId"] = session;
        // Both session events share this tag, while approvals and runs get one per id.
        p["tag"] = "session-" + session;
        p["url"] = session_url(session);
        n.urgency = attention ? "high" : "normal";
    } else if (type == "run.finished") {
        std::string run = text_at(data, "runId");
        std::string status = text_at(data, "status");
        std::string agent, cwd, session;
        // A run that is not found leaves all three empty, and the title becomes "An agent finished
        // a run".
        if (state && state->runs)
            if (auto r = state->runs->get(run)) {
                agent = std::string(models::to_string(r->agent_type));
                cwd = r->cwd;
                session = r->session_id;
            }
        p["title"] = who(agent, cwd) + " finished a run";
        p["body"] = status.empty() ? std::string("The run ended") : "The run ended: " + status;
        p["agent"] = agent_name(agent);
        p["project"] = project_of(cwd);
        p["runId"] = run;
        p["sessionId"] = session;
        p["tag"] = "run-" + run;
        p["url"] = "/app#/runs";
    } else {
        return std::nullopt;
    }
    // Event text may hold invalid UTF-8, on which a strict dump would throw.
    n.payload = p.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return n;
}

}  // namespace push
