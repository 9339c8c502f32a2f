// OpenCode's usage and follow-up. It keeps no log but a database, where every assistant message
// states its tokens (its step parts repeat them, and are not counted).
#include "agents/opencode/opencode.hpp"

namespace agents::opencode {

namespace {

// A session's last change: its own, or a later one of its messages (whose tokens arrive when the
// answer completes).
constexpr std::string_view kSessions =
    "SELECT s.id, s.directory, max(s.time_updated, "
    "coalesce((SELECT max(m.time_updated) FROM message m WHERE m.session_id = s.id), 0)) FROM session s";
// Databases written before messages had their own time.
constexpr std::string_view kSessionsOnly = "SELECT id, directory, time_updated FROM session";
constexpr std::string_view kSessionQueries[] = {kSessions, kSessionsOnly};
constexpr std::string_view kMessages = "SELECT data FROM message WHERE session_id = ?1";

std::uint64_t count_of(simdjson::dom::element obj, std::string_view key) {
    simdjson::dom::element v;
    if (obj.type() != simdjson::dom::element_type::OBJECT || obj[key].get(v) != simdjson::SUCCESS) return 0;
    std::uint64_t u;
    if (v.get_uint64().get(u) == simdjson::SUCCESS) return u;
    std::int64_t i;
    if (v.get_int64().get(i) == simdjson::SUCCESS) return i < 0 ? 0 : static_cast<std::uint64_t>(i);
    return 0;
}

// A user's or assistant's message at its creation time (milliseconds); an assistant's counts its
// tokens, reasoning as output, cache read and written as cache.
std::optional<usage::MessageCount> message_count(std::string_view data, simdjson::dom::parser& parser) {
    simdjson::dom::element msg;
    if (parser.parse(data).get(msg) != simdjson::SUCCESS) return std::nullopt;
    std::string_view role;
    if (msg["role"].get(role) != simdjson::SUCCESS || (role != "user" && role != "assistant")) return std::nullopt;
    simdjson::dom::element time;
    if (msg["time"].get(time) != simdjson::SUCCESS) return std::nullopt;
    const std::uint64_t created = count_of(time, "created");
    if (created == 0 || created > std::uint64_t(INT64_MAX) / 1000000) return std::nullopt;
    usage::MessageCount out{util::Timestamp{std::chrono::milliseconds(created)}};
    simdjson::dom::element tokens;
    if (role == "assistant" && msg["tokens"].get(tokens) == simdjson::SUCCESS) {
        out.input = count_of(tokens, "input");
        out.output = count_of(tokens, "output") + count_of(tokens, "reasoning");
        simdjson::dom::element cache;
        if (tokens.type() == simdjson::dom::element_type::OBJECT && tokens["cache"].get(cache) == simdjson::SUCCESS)
            out.cache = count_of(cache, "read") + count_of(cache, "write");
    }
    return out;
}

constexpr usage::DatabaseUsage kUsage{database_path, kSessionQueries, kMessages, message_count};

// `opencode run` joins its message arguments, quoting those that hold a space and taking numbers
// for numbers; what it reads from standard input it takes unchanged.
std::optional<FollowUp> follow_up(const std::string& id, const std::string& message, const FollowUpOptions&) {
    FollowUp f;
    f.program = agent().program;
    f.args = {"run", "--session", id};
    f.input = message;
    return f;
}

std::optional<NewSession> start_session(const std::string& message, const FollowUpOptions&) {
    NewSession n;
    n.command.program = agent().program;
    n.command.args = {"run"};
    n.command.input = message;
    return n;
}

const Agent kAgent{
    .type = models::AgentType::Opencode,
    .display_name = "OpenCode",
    .program = "opencode",
    .read_sessions = [](Caches* caches) { return read_sessions(caches); },
    .database_usage = &kUsage,
    .follow_up = follow_up,
    .start_session = start_session,
    .install = install,
    .uninstall = uninstall,
    .installed = installed,
    .channel_event = channel_event,
    .approval_answer = approval_answer,
};

}  // namespace

const Agent& agent() { return kAgent; }

}  // namespace agents::opencode
