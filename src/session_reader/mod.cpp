#include "session_reader/mod.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <limits>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "logging.hpp"
#include "platform/file_time.hpp"
#include "platform/memory.hpp"
#include "platform/thread_name.hpp"
#include "session_reader/claude.hpp"
#include "session_reader/codex.hpp"
#include "session_reader/live_tail.hpp"
#include "session_reader/opencode.hpp"
#include "session_reader/tidewright.hpp"
#include "util/text.hpp"

namespace session_reader {

using models::AgentSession;
using models::SessionMessage;
namespace dom = simdjson::dom;

FileStamp stamp_of(const struct ::stat& st) {
    return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::int64_t(st.st_size), platform::mtime_ns(st),
            platform::ctime_ns(st)};
}

std::vector<models::AgentSession> newest_with_messages(std::vector<LogCandidate> candidates, models::AgentType agent,
                                                       Caches* caches) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const LogCandidate& a, const LogCandidate& b) { return a.mtime_ns > b.mtime_ns; });
    if (candidates.size() > kMaxSessions) candidates.resize(kMaxSessions);
    std::vector<models::AgentSession> out;
    out.reserve(candidates.size());
    for (auto& c : candidates) {
        if (c.cwd_from_log)
            if (auto cwd = claude::log_cwd(c.path, caches)) c.session.cwd = std::move(*cwd);
        c.session.recent_messages = read_recent_messages(c.path, agent, caches);
        if (caches) caches->listed_logs.push_back(ListedLog{agent, c.session.id, c.path});
        out.push_back(std::move(c.session));
    }
    return out;
}

std::optional<FileStamp> regular_stamp(const std::string& path) {
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return stamp_of(st);
}

UniqueFd open_regular(const std::string& path, struct ::stat& st) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return fd;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    return fd;
}

util::Timestamp whole_second_time(std::int64_t mtime_sec) {
    using namespace std::chrono;
    if (mtime_sec < 0) mtime_sec = 0;
    if (mtime_sec > std::numeric_limits<std::int64_t>::max() / 1000000000) return util::now();
    return util::Timestamp(seconds(mtime_sec));
}

std::optional<dom::element> member(dom::element value, std::string_view name) {
    dom::object obj;
    if (value.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
    std::optional<dom::element> found;
    for (auto field : obj)
        if (field.key == name) found = field.value;
    return found;
}

namespace {

std::optional<std::string_view> string_of(const std::optional<dom::element>& v) {
    std::string_view s;
    if (!v || v->get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
    return s;
}

}  // namespace

std::optional<std::string> content_text(dom::element value) {
    std::string_view s;
    if (value.get_string().get(s) == simdjson::SUCCESS) return std::string(s);
    dom::array arr;
    if (value.get_array().get(arr) != simdjson::SUCCESS) return std::nullopt;
    std::string joined;
    bool first = true;
    for (auto part : arr) {
        auto text = string_of(member(part, "text"));
        if (!text) continue;
        if (!first) joined += '\n';
        joined += *text;
        first = false;
    }
    if (joined.empty()) return std::nullopt;
    return joined;
}

namespace {

// A conversation item: the message object itself, or (in older logs) nested under "message".
std::optional<SessionMessage> codex_item(dom::element payload) {
    auto message = member(payload, "message");
    dom::element item = message ? *message : payload;
    auto role = string_of(member(item, "role"));
    if (!role || (*role != "user" && *role != "assistant")) return std::nullopt;
    auto content = member(item, "content");
    if (!content) return std::nullopt;
    auto text = content_text(*content);
    if (!text) return std::nullopt;
    if (*role == "user" && is_codex_context(*text)) return std::nullopt;
    return SessionMessage{*role == "user" ? "user" : "assistant", std::move(*text)};
}

// An event that repeats a message: a string "message" ("user_message" events are the user's, any
// other the assistant's), or a completed item of type "UserMessage" or "AgentMessage".
std::optional<SessionMessage> codex_event(dom::element payload) {
    auto type = string_of(member(payload, "type"));
    if (auto text = string_of(member(payload, "message")))
        return SessionMessage{type == "user_message" ? "user" : "assistant", std::string(*text)};
    if (type != "item_completed") return std::nullopt;
    auto item = member(payload, "item");
    if (!item) return std::nullopt;
    auto kind = string_of(member(*item, "type"));
    if (kind != "UserMessage" && kind != "AgentMessage") return std::nullopt;
    auto content = member(*item, "content");
    if (!content) return std::nullopt;
    auto text = content_text(*content);
    if (!text) return std::nullopt;
    return SessionMessage{kind == "UserMessage" ? "user" : "assistant", std::move(*text)};
}

}  // namespace

std::optional<SessionMessage> line_message(dom::element line, models::AgentType agent, bool* event) {
    if (event) *event = false;
    if (agent == models::AgentType::Claude) {
        auto type = string_of(member(line, "type"));
        if (!type || (*type != "user" && *type != "assistant")) return std::nullopt;
        auto message = member(line, "message");
        if (!message) return std::nullopt;
        auto content = member(*message, "content");
        if (!content) return std::nullopt;
        auto text = content_text(*content);
        if (!text) return std::nullopt;
        return SessionMessage{*type == "user" ? "user" : "assistant", std::move(*text)};
    }
    if (agent == models::AgentType::Codex) {
        auto payload = member(line, "payload");
        if (!payload) return std::nullopt;
        auto type = string_of(member(line, "type"));
        if (type == "event_msg") {
            if (event) *event = true;
            return codex_event(*payload);
        }
        if (type == "response_item") return codex_item(*payload);
    }
    return std::nullopt;
}

namespace {

// Reads exactly n bytes at off; false on an error or a short read.
bool pread_all(int fd, char* out, std::size_t n, off_t off) {
    while (n > 0) {
        ssize_t got = ::pread(fd, out, n, off);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        off += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// The text as it is kept: trimmed, at most 4000 characters.
std::string kept_text(std::string_view text) {
    auto trimmed = util::trim_unicode(text);
    if (trimmed.size() <= kMaxMessageChars) return std::string(trimmed);  // fewer bytes than the cap
    return std::string(util::truncate_chars(trimmed, kMaxMessageChars));
}

}  // namespace

std::optional<SessionMessage> kept_message(dom::element line, models::AgentType agent, bool* event) {
    auto message = line_message(line, agent, event);
    if (!message || !util::is_valid_utf8(message->text)) return std::nullopt;
    std::string text = kept_text(message->text);
    if (text.empty()) return std::nullopt;
    return SessionMessage{std::move(message->role), std::move(text)};
}

namespace {

// The window is the last 512 KiB (or the whole file). Only the last 100 qualifying lines
// survive, so lines are taken from the end backwards and bytes are read from the end in growing
// chunks until 100 messages are found or the window is used up; the result is that of a forward
// walk over the whole window that keeps the last 100.
std::vector<SessionMessage> messages_from(int fd, const struct ::stat& st, models::AgentType agent, Scratch& scratch) {
    if (agent != models::AgentType::Claude && agent != models::AgentType::Codex) return {};
    const off_t end = st.st_size;
    const bool tail = end > static_cast<off_t>(kTailBytes);
    const off_t window = tail ? end - static_cast<off_t>(kTailBytes) : 0;
    if (!scratch.window)
        scratch.window = std::make_unique_for_overwrite<char[]>(kTailBytes + simdjson::SIMDJSON_PADDING);
    // buf[i] holds the byte at file offset window + i; the bytes past the window's end are padding.
    char* buf = scratch.window.get();
    std::memset(buf + (end - window), 0, simdjson::SIMDJSON_PADDING);
    dom::parser& parser = scratch.parser;

    off_t lo = end;   // bytes from lo to the end are in buf
    off_t cur = end;  // lines at or after cur are done
    off_t chunk = 64 * 1024;
    std::vector<SessionMessage> out;
    // Codex events repeat the conversation items: they are shown only from a window without items.
    std::vector<SessionMessage> events;
    while (out.size() < kMaxMessages && cur > window) {
        const char* nl = cur > lo ? platform::find_last_byte(buf + (lo - window), '\n',
                                                               static_cast<std::size_t>(cur - lo))
                                  : nullptr;
        if (!nl && lo > window) {
            off_t next_lo = std::max<off_t>(window, lo - chunk);
            chunk *= 2;
            if (!pread_all(fd, buf + (next_lo - window), static_cast<std::size_t>(lo - next_lo), next_lo)) return {};
            lo = next_lo;
            continue;
        }
        const off_t line_end = cur;
        const off_t line_begin = nl ? window + (nl - buf) + 1 : window;
        cur = nl ? window + (nl - buf) : window;
        // The first line of a tail is partial and dropped, unless the window holds no line end.
        if (!nl && tail && line_end < end) break;

        std::size_t len = static_cast<std::size_t>(line_end - line_begin);
        const char* data = buf + (line_begin - window);
        if (len > 0 && data[len - 1] == '\r') --len;
        if (len == 0) continue;
        dom::element line;
        if (parser.parse(data, len, false).get(line) != simdjson::SUCCESS) continue;
        bool event = false;
        auto message = line_message(line, agent, &event);
        if (!message || !util::is_valid_utf8(message->text)) continue;
        if (event && (!out.empty() || events.size() >= kMaxMessages)) continue;
        std::string text = kept_text(message->text);
        if (text.empty()) continue;
        (event ? events : out).push_back({std::move(message->role), std::move(text)});
    }
    if (out.empty()) out = std::move(events);
    // One very long line must not keep its parser memory for the life of the daemon.
    if (parser.capacity() > 256 * 1024) parser = dom::parser();
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace

std::vector<SessionMessage> read_recent_messages(const std::string& path, models::AgentType agent) {
    struct ::stat st {};
    UniqueFd fd = open_regular(path, st);
    if (!fd) return {};
    Scratch scratch;
    return messages_from(fd.get(), st, agent, scratch);
}

models::MessageList read_recent_messages(const std::string& path, models::AgentType agent, Caches* caches) {
    if (!caches) return read_recent_messages(path, agent);
    // The agent is not part of the key: a path is only ever read as one agent's log.
    if (auto stamp = regular_stamp(path))
        if (const auto* hit = caches->messages.find(path, *stamp)) return *hit;
    struct ::stat st {};
    UniqueFd fd = open_regular(path, st);
    if (!fd) return {};
    return caches->messages.put(path, stamp_of(st), messages_from(fd.get(), st, agent, caches->scratch));
}

std::vector<AgentSession> read_all(Caches* caches) {
    std::vector<AgentSession> all;
    if (caches) caches->listed_logs.clear();
    auto append = [&](std::vector<AgentSession> part) {
        for (auto& s : part) all.push_back(std::move(s));
    };
    append(claude::read_sessions(caches));
    append(codex::read_sessions(caches));
    append(opencode::read_sessions(caches));
    append(tidewright::read_sessions(caches));
    if (caches) caches->sweep();

    std::unordered_set<std::string> seen;
    std::vector<AgentSession> unique;
    unique.reserve(all.size());
    for (auto& s : all) {
        std::string key(models::to_string(s.agent_type));
        key += '\0';
        key += s.id;
        if (seen.insert(std::move(key)).second) unique.push_back(std::move(s));
    }
    return unique;
}

void mark_active(std::vector<AgentSession>& sessions, const std::vector<models::ProcessSnapshot>& processes) {
    for (auto& s : sessions) {
        s.is_active = std::any_of(processes.begin(), processes.end(), [&](const models::ProcessSnapshot& p) {
            return p.agent_type && *p.agent_type == s.agent_type && p.cwd == s.cwd;
        });
    }
}

bool same_sessions(const std::vector<AgentSession>& a, const std::vector<AgentSession>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const AgentSession& x, const AgentSession& y) {
        return x.id == y.id && x.agent_type == y.agent_type && x.thread_name == y.thread_name && x.cwd == y.cwd &&
               x.updated_at == y.updated_at && x.is_active == y.is_active &&
               x.recent_messages.same_as(y.recent_messages);
    });
}

const AgentSession* find_session(const std::vector<AgentSession>& sessions, std::string_view id) {
    for (const auto& s : sessions)
        if (s.id == id) return &s;
    return nullptr;
}

void journal_changes(events::Journal& journal, const std::vector<AgentSession>& before,
                     const std::vector<AgentSession>& now) {
    auto key = [](const AgentSession& s) {
        std::string k(models::to_string(s.agent_type));
        k += '\0';
        k += s.id;
        return k;
    };
    std::unordered_map<std::string, bool> was_active;
    for (const auto& s : before) was_active.emplace(key(s), s.is_active);
    for (const auto& s : now) {
        auto it = was_active.find(key(s));
        if (it == was_active.end()) {
            journal.publish("session.new",
                            {{"sessionId", s.id},
                             {"agentType", models::to_string(s.agent_type)},
                             {"cwd", s.cwd ? nlohmann::json(*s.cwd) : nlohmann::json(nullptr)},
                             {"threadName", s.thread_name ? nlohmann::json(*s.thread_name) : nlohmann::json(nullptr)},
                             {"isActive", s.is_active},
                             {"updatedAt", util::format_rfc3339_z(s.updated_at)}});
        } else if (it->second != s.is_active) {
            journal.publish("session.state", {{"sessionId", s.id},
                                              {"agentType", models::to_string(s.agent_type)},
                                              {"isActive", s.is_active}});
        }
    }
}

void watch(std::shared_ptr<SharedList<AgentSession>> sessions,
           std::shared_ptr<SharedList<models::ProcessSnapshot>> processes, std::shared_ptr<events::Journal> journal) {
    Caches caches;
    std::shared_ptr<LiveTail> tail;
    if (journal) {
        tail = std::make_shared<LiveTail>(journal);
        std::thread([tail] { platform::name_this_thread("log-tail"); tail->run(); }).detach();
    }
    bool first = true;
    for (;;) {
        auto list = read_all(&caches);
        auto snapshot = processes->load();
        mark_active(list, *snapshot);
        snapshot.reset();
        logging::debug(kTarget, "Found " + std::to_string(list.size()) + " agent sessions");
        if (tail) {
            std::vector<WatchedLog> logs;
            logs.reserve(caches.listed_logs.size());
            for (const auto& l : caches.listed_logs) logs.push_back(WatchedLog{l.agent, l.session_id, l.path});
            tail->set_logs(logs);
        }
        auto published = sessions->load();
        if (journal && !first) journal_changes(*journal, *published, list);
        first = false;
        if (!same_sessions(list, *published)) sessions->store(std::move(list));
        published.reset();
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }
}

}  // namespace session_reader
