// Codex's log lines (README.md has their shapes) and its follow-up command.
#include "agents/codex/app_server.hpp"
#include "agents/codex/codex.hpp"
#include "agents/codex/context.hpp"

namespace agents::codex {

namespace dom = simdjson::dom;

namespace {

// A conversation item: the message object itself, or (in older logs) nested under "message".
std::optional<models::SessionMessage> item_message(dom::element payload) {
    auto message = member(payload, "message");
    dom::element item = message ? *message : payload;
    auto role = string_member(item, "role");
    if (!role || (*role != "user" && *role != "assistant")) return std::nullopt;
    auto content = member(item, "content");
    if (!content) return std::nullopt;
    auto text = content_text(*content);
    if (!text) return std::nullopt;
    if (*role == "user" && is_codex_context(*text)) return std::nullopt;
    return models::SessionMessage{*role == "user" ? "user" : "assistant", std::move(*text)};
}

// An event that repeats a message: a string "message" ("user_message" events are the user's, any
// other the assistant's), or a completed item of type "UserMessage" or "AgentMessage".
std::optional<models::SessionMessage> event_message(dom::element payload) {
    auto type = string_member(payload, "type");
    if (auto text = string_member(payload, "message"))
        return models::SessionMessage{type == "user_message" ? "user" : "assistant", std::string(*text)};
    if (type != "item_completed") return std::nullopt;
    auto item = member(payload, "item");
    if (!item) return std::nullopt;
    auto kind = string_member(*item, "type");
    if (kind != "UserMessage" && kind != "AgentMessage") return std::nullopt;
    auto content = member(*item, "content");
    if (!content) return std::nullopt;
    auto text = content_text(*content);
    if (!text) return std::nullopt;
    return models::SessionMessage{kind == "UserMessage" ? "user" : "assistant", std::move(*text)};
}

// Each message is written twice, as a conversation item and as an event; the user's item opens
// every turn, so once items are seen, events only repeat them.
LineMessage message(dom::element line) {
    LineMessage out;
    std::string_view first_type;
    out.item = line["type"].get(first_type) == simdjson::SUCCESS && first_type == "response_item";
    auto payload = member(line, "payload");
    if (!payload) return out;
    auto type = string_member(line, "type");
    if (type == "event_msg") {
        out.repeat = true;
        out.message = event_message(*payload);
    } else if (type == "response_item") {
        out.message = item_message(*payload);
    }
    return out;
}

// The session's header names its directory, identifier and title; any line may hold a text.
void search(dom::element line, SearchLine& out) {
    auto string_of = [](simdjson::simdjson_result<dom::element> v) -> std::optional<std::string> {
        std::string_view s;
        if (v.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
        return std::string(s);
    };
    std::string_view type;
    if (line["type"].get_string().get(type) == simdjson::SUCCESS && type == "session_meta") {
        auto payload = line["payload"];
        if (payload.error() != simdjson::SUCCESS) {
            out.bad = true;
            return;
        }
        out.names_cwd = true;
        out.cwd = string_of(payload["cwd"]);
        auto session_id = payload["session_id"];
        if (session_id.error() == simdjson::SUCCESS) {
            out.id = string_of(session_id);
        } else {
            out.id = string_of(payload["id"]);
        }
        out.names_title = true;
        out.title = string_of(payload["thread_name"]);
    }
    std::string_view s;
    if (line.at_pointer("/payload/text").get_string().get(s) == simdjson::SUCCESS) out.text = s;
}

using usage::Field;
using usage::Kind;

enum : std::uint8_t {
    kTime, kType, kPayload, kPayloadType, kRole, kContent, kNested, kNestedRole, kNestedContent, kInfo,
    kLast, kLastInput, kLastOutput, kLastCached, kTotal, kTotalInput, kTotalOutput, kTotalCached,
};

constexpr Field kLastCounts[] = {
    {"input_tokens", Kind::Count, kLastInput},
    {"output_tokens", Kind::Count, kLastOutput},
    {"cached_input_tokens", Kind::Count, kLastCached},
};
constexpr Field kTotalCounts[] = {
    {"input_tokens", Kind::Count, kTotalInput},
    {"output_tokens", Kind::Count, kTotalOutput},
    {"cached_input_tokens", Kind::Count, kTotalCached},
};
constexpr Field kInfoFields[] = {
    {"total_token_usage", Kind::Object, kTotal, kTotalCounts},
    {"last_token_usage", Kind::Object, kLast, kLastCounts},
};
constexpr Field kNestedFields[] = {
    {"role", Kind::String, kNestedRole},
    {"content", Kind::Text, kNestedContent},
};
constexpr Field kPayloadFields[] = {
    {"type", Kind::String, kPayloadType},
    {"info", Kind::Object, kInfo, kInfoFields},
    {"role", Kind::String, kRole},
    {"message", Kind::Object, kNested, kNestedFields},
    {"content", Kind::Text, kContent},
};
constexpr Field kLineFields[] = {
    {"timestamp", Kind::Time, kTime},
    {"type", Kind::String, kType},
    {"payload", Kind::Object, kPayload, kPayloadFields},
};

// Whether a "response_item" is a user's or assistant's message: the item is the payload or, in
// older logs, its "message"; a user's text that is the harness's own context is none. Nothing
// while the text that decides it is unread.
std::optional<bool> item_is_message(const usage::Facts& f) {
    if (!f[kPayload].is_object) return false;
    const bool nested = f[kNested].present;
    if (nested && !f[kNested].is_object) return false;
    const usage::Value& role = f[nested ? kNestedRole : kRole];
    const usage::Value& content = f[nested ? kNestedContent : kContent];
    if (!role.is_string || (role.string != "user" && role.string != "assistant")) return false;
    if (role.string == "assistant" || !content.present) return true;
    if (content.unread) return std::nullopt;
    return !content.is_string || !is_codex_context(content.string);
}

// Codex's input figure includes its cached part, which counts as cache: input is the rest, so that
// input and output add up to the CLI's "tokens used".
std::uint64_t uncached(std::uint64_t input, std::uint64_t cached) { return input > cached ? input - cached : 0; }

// A message is a conversation item of a user's or assistant's message. Tokens come from
// "token_count" events: the turn's own figures (last_token_usage) and the session's running
// totals (total_token_usage), which count where a log has no figures of its own.
bool count(const usage::Facts& f, LineCount& out) {
    out.message = false;
    if (f[kType].is_string && f[kType].string == "response_item") {
        auto is_message = item_is_message(f);
        if (!is_message) return false;
        out.message = *is_message;
    }
    const bool token_count = f[kPayloadType].is_string && f[kPayloadType].string == "token_count";
    out.has_tokens = token_count && f[kLast].present;
    if (out.has_tokens) {
        out.input = uncached(f[kLastInput].count, f[kLastCached].count);
        out.output = f[kLastOutput].count;
        out.cache = f[kLastCached].count;
    }
    if (token_count && f[kTotal].present)
        out.totals = TokenTotals{uncached(f[kTotalInput].count, f[kTotalCached].count), f[kTotalOutput].count,
                                 f[kTotalCached].count};
    return true;
}

enum : std::uint8_t { kHeadType, kHeadPayload, kHeadPayloadCwd, kHeadCwd };
constexpr Field kHeadPayloadFields[] = {{"cwd", Kind::String, kHeadPayloadCwd}};
constexpr Field kCwdFields[] = {
    {"type", Kind::String, kHeadType},
    {"payload", Kind::Object, kHeadPayload, kHeadPayloadFields},
    {"cwd", Kind::String, kHeadCwd},
};

// The header's /payload/cwd; on any other line a top-level "cwd".
std::optional<std::string_view> cwd(const usage::Facts& f) {
    const bool header = f[kHeadType].is_string && f[kHeadType].string == "session_meta";
    const usage::Value& v = f[header ? kHeadPayloadCwd : kHeadCwd];
    if (!v.is_string) return std::nullopt;
    return v.string;
}

constexpr usage::Rules kRules{kLineFields, count, kCwdFields, cwd};

constexpr LogFormat kLog{".codex/sessions", true, message, search, &kRules};

// The prompt "-" has the message read from standard input as it is: no text is read as an option,
// and no argument length limit applies. "--" ends the options before the identifier.
std::optional<FollowUp> follow_up(const std::string& id, const std::string& message, const FollowUpOptions&) {
    FollowUp f;
    f.program = agent().program;
    f.args = {"exec", "resume", "--", id, "-"};
    f.input = message;
    return f;
}

// The folder of a new session need not be a repository (a known session's folder may not be).
std::optional<NewSession> start_session(const std::string& message, const FollowUpOptions&) {
    NewSession n;
    n.command.program = agent().program;
    n.command.args = {"exec", "--skip-git-repo-check", "-"};
    n.command.input = message;
    return n;
}

const Agent kAgent{
    .type = models::AgentType::Codex,
    .display_name = "Codex",
    .program = "codex",
    .read_sessions = [](Caches* caches) { return read_sessions(caches); },
    .log = &kLog,
    .follow_up = follow_up,
    .start_session = start_session,
    .install = install,
    .uninstall = uninstall,
    .installed = installed,
};

}  // namespace

const Agent& agent() { return kAgent; }

}  // namespace agents::codex
