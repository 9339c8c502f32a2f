#include "session_reader/mod.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <limits>
#include <thread>
#include <unordered_set>

#include "logging.hpp"
#include "session_reader/claude.hpp"
#include "session_reader/codex.hpp"
#include "session_reader/opencode.hpp"
#include "session_reader/tidewright.hpp"
#include "util/text.hpp"

namespace session_reader {

using models::AgentSession;
using models::SessionMessage;
namespace dom = simdjson::dom;

FileStamp stamp_of(const struct ::stat& st) {
    auto ns = [](const struct timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::int64_t(st.st_size), ns(st.st_mtim),
            ns(st.st_ctim)};
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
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

std::optional<SessionMessage> line_message(dom::element line, std::string_view kind) {
    if (kind == "claude") {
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
    if (kind == "codex") {
        auto payload = member(line, "payload");
        if (!payload) return std::nullopt;
        auto type = string_of(member(line, "type"));
        if (type == "event_msg") {
            auto text = string_of(member(*payload, "message"));
            if (!text) return std::nullopt;
            return SessionMessage{"assistant", std::string(*text)};
        }
        if (type == "response_item") {
            auto message = member(*payload, "message");
            if (!message) return std::nullopt;
            auto role = string_of(member(*message, "role"));
            if (!role || (*role != "user" && *role != "assistant")) return std::nullopt;
            auto content = member(*message, "content");
            if (!content) return std::nullopt;
            auto text = content_text(*content);
            if (!text) return std::nullopt;
            return SessionMessage{*role == "user" ? "user" : "assistant", std::move(*text)};
        }
    }
    return std::nullopt;
}

namespace {

// Reads from the current offset to the end; false on a read error.
bool read_to_end(int fd, std::string& buf, std::size_t expected) {
    buf.clear();
    buf.reserve(expected + simdjson::SIMDJSON_PADDING);
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
}

std::vector<SessionMessage> messages_from(int fd, const struct ::stat& st, std::string_view kind) {
    if (kind != "claude" && kind != "codex") return {};
    bool tail = false;
    if (st.st_size > static_cast<off_t>(kTailBytes)) {
        if (::lseek(fd, st.st_size - static_cast<off_t>(kTailBytes), SEEK_SET) < 0) return {};
        tail = true;
    }
    std::string buf;
    if (!read_to_end(fd, buf, tail ? kTailBytes : static_cast<std::size_t>(st.st_size))) return {};
    const std::size_t len = buf.size();
    buf.resize(len + simdjson::SIMDJSON_PADDING, '\0');  // the parser reads past each line's end

    std::size_t begin = 0;
    if (tail) {
        const char* nl = static_cast<const char*>(std::memchr(buf.data(), '\n', len));
        if (nl) begin = static_cast<std::size_t>(nl - buf.data()) + 1;
    }

    // Only the last 100 qualifying lines survive, so walk the lines from the end and stop early;
    // the result is the same as a forward walk that keeps the last 100.
    dom::parser parser;
    std::vector<SessionMessage> out;
    std::size_t end = len;
    while (end > begin && out.size() < kMaxMessages) {
        std::size_t line_end = end;
        const char* data = buf.data();
        const char* nl = static_cast<const char*>(memrchr(data + begin, '\n', line_end - begin));
        std::size_t line_begin = nl ? static_cast<std::size_t>(nl - data) + 1 : begin;
        end = nl ? static_cast<std::size_t>(nl - data) : begin;
        if (line_end > line_begin && data[line_end - 1] == '\r') --line_end;
        if (line_end == line_begin) continue;

        dom::element line;
        if (parser.parse(data + line_begin, line_end - line_begin, false).get(line) != simdjson::SUCCESS) continue;
        auto message = line_message(line, kind);
        if (!message || !util::is_valid_utf8(message->text)) continue;
        auto trimmed = util::trim_unicode(message->text);
        if (trimmed.empty()) continue;
        out.push_back({std::move(message->role), std::string(util::truncate_chars(trimmed, kMaxMessageChars))});
    }
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace

std::vector<SessionMessage> read_recent_messages(const std::string& path, std::string_view kind) {
    return read_recent_messages(path, kind, nullptr);
}

std::vector<SessionMessage> read_recent_messages(const std::string& path, std::string_view kind, Caches* caches) {
    struct ::stat st {};
    UniqueFd fd = open_regular(path, st);
    if (!fd) return {};
    if (!caches) return messages_from(fd.get(), st, kind);
    // The kind is part of what is cached: the same path is only ever read with one kind.
    auto stamp = stamp_of(st);
    if (const auto* hit = caches->messages.find(path, stamp)) return *hit;
    return caches->messages.put(path, stamp, messages_from(fd.get(), st, kind));
}

std::vector<AgentSession> read_all(Caches* caches) {
    std::vector<AgentSession> all;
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

const AgentSession* find_session(const std::vector<AgentSession>& sessions, std::string_view id) {
    for (const auto& s : sessions)
        if (s.id == id) return &s;
    return nullptr;
}

void watch(std::shared_ptr<SharedList<AgentSession>> sessions,
           std::shared_ptr<SharedList<models::ProcessSnapshot>> processes) {
    Caches caches;
    for (;;) {
        auto list = read_all(&caches);
        auto snapshot = processes->load();
        mark_active(list, *snapshot);
        snapshot.reset();
        logging::debug(kTarget, "Found " + std::to_string(list.size()) + " agent sessions");
        sessions->store(std::move(list));
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }
}

}  // namespace session_reader
