// Claude Code's log lines (README.md has their shapes) and its follow-up command.
#include <nlohmann/json.hpp>

#include "agents/claude/claude.hpp"
#include "util/uuid.hpp"

namespace agents::claude {

namespace dom = simdjson::dom;

namespace {

// A "user" or "assistant" line: the text of /message/content.
LineMessage message(dom::element line) {
    auto type = string_member(line, "type");
    if (!type || (*type != "user" && *type != "assistant")) return {};
    auto message = member(line, "message");
    if (!message) return {};
    auto content = member(*message, "content");
    if (!content) return {};
    auto text = content_text(*content);
    if (!text) return {};
    return {models::SessionMessage{*type == "user" ? "user" : "assistant", std::move(*text)}};
}

// The directory any line names, and the first content part's text.
void search(dom::element line, SearchLine& out) {
    std::string_view s;
    if (line["cwd"].get_string().get(s) == simdjson::SUCCESS) {
        out.names_cwd = true;
        out.cwd = std::string(s);
    }
    if (line.at_pointer("/message/content/0/text").get_string().get(s) == simdjson::SUCCESS) out.text = s;
}

using usage::Field;
using usage::Kind;

// Slots of the facts below.
enum : std::uint8_t { kTime, kType, kMessage, kId, kUsage, kInput, kOutput, kCacheRead, kCacheCreation };

constexpr Field kUsageCounts[] = {
    {"input_tokens", Kind::Count, kInput},
    {"output_tokens", Kind::Count, kOutput},
    {"cache_read_input_tokens", Kind::Count, kCacheRead},
    {"cache_creation_input_tokens", Kind::Count, kCacheCreation},
};
constexpr Field kMessageFields[] = {
    {"usage", Kind::Object, kUsage, kUsageCounts},
    {"id", Kind::String, kId},
};
constexpr Field kLineFields[] = {
    {"timestamp", Kind::Time, kTime},
    {"type", Kind::String, kType},
    {"message", Kind::Object, kMessage, kMessageFields},
};

// A "user" or "assistant" line is a message; a usage block (any value) counts its figures, read
// and written cache together. Claude Code writes one line per content block of an answer, each
// with the answer's id and its whole usage: the id lets the scan count the answer once.
bool count(const usage::Facts& f, LineCount& out) {
    out.message = f[kType].is_string && (f[kType].string == "user" || f[kType].string == "assistant");
    if (f[kId].is_string) out.message_id = f[kId].string;
    out.has_tokens = f[kUsage].present;
    if (out.has_tokens) {
        out.input = f[kInput].count;
        out.output = f[kOutput].count;
        out.cache = f[kCacheRead].count + f[kCacheCreation].count;
    }
    return true;
}

constexpr Field kCwdFields[] = {{"cwd", Kind::String, 0}};

std::optional<std::string_view> cwd(const usage::Facts& f) {
    if (!f[0].is_string) return std::nullopt;
    return f[0].string;
}

constexpr usage::Rules kRules{kLineFields, count, kCwdFields, cwd};

constexpr LogFormat kLog{".claude/projects", false, message, search, &kRules};

// The message on standard input, which `-p` without a prompt argument takes as it is: no text is
// read as an option, and no argument length limit applies. The hook settings as arguments.
std::optional<FollowUp> follow_up(const std::string& id, const std::string& message, const FollowUpOptions& options) {
    FollowUp f;
    f.program = agent().program;
    f.args = {"-r", id, "-p", "--output-format", "text"};
    if (options.approval_url) {
        f.args.push_back("--settings");
        f.args.push_back(hook_settings(*options.approval_url, options.approval_timeout_secs));
    }
    f.input = message;
    return f;
}

// A new session under an identifier the daemon chooses, so that its run knows its session before
// the log is written. The message on standard input, as for a follow-up.
std::optional<NewSession> start_session(const std::string& message, const FollowUpOptions& options) {
    NewSession n;
    n.session_id = util::uuid_v4();
    n.command.program = agent().program;
    n.command.args = {"--session-id", *n.session_id, "-p", "--output-format", "text"};
    if (options.approval_url) {
        n.command.args.push_back("--settings");
        n.command.args.push_back(hook_settings(*options.approval_url, options.approval_timeout_secs));
    }
    n.command.input = message;
    return n;
}

const Agent kAgent{
    .type = models::AgentType::Claude,
    .display_name = "Claude Code",
    .program = "claude",
    .read_sessions = [](Caches* caches) { return read_sessions(caches); },
    .log = &kLog,
    .follow_up = follow_up,
    .start_session = start_session,
    .remote_approvals = true,
    .install = install_hooks,
    .uninstall = uninstall_hooks,
    .installed = hooks_installed,
    .channel_event = hook_event,
    .approval_answer = hook_answer,
};

}  // namespace

std::string hook_settings(const std::string& url, int timeout_secs) {
    nlohmann::json hook = {{"type", "http"}, {"url", url}, {"timeout", timeout_secs}};
    nlohmann::json settings = {
        {"hooks", {{"PermissionRequest", nlohmann::json::array({{{"matcher", "*"}, {"hooks", {hook}}}})}}}};
    return settings.dump();
}

const Agent& agent() { return kAgent; }

}  // namespace agents::claude
