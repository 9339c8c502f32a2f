#include "agents/session_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <limits>

#include "agents/agent.hpp"
#include "platform/file_time.hpp"
#include "platform/memory.hpp"
#include "util/text.hpp"

namespace agents {

using models::AgentSession;
using models::SessionMessage;
namespace dom = simdjson::dom;

FileStamp stamp_of(const struct ::stat& st) {
    return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::int64_t(st.st_size), platform::mtime_ns(st),
            platform::ctime_ns(st)};
}

std::vector<models::AgentSession> newest_with_messages(
    std::vector<LogCandidate> candidates, models::AgentType agent, Caches* caches,
    std::optional<std::string> (*log_cwd)(const std::string& path, Caches* caches)) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const LogCandidate& a, const LogCandidate& b) { return a.mtime_ns > b.mtime_ns; });
    if (candidates.size() > kMaxSessions) candidates.resize(kMaxSessions);
    std::vector<models::AgentSession> out;
    out.reserve(candidates.size());
    for (auto& c : candidates) {
        if (c.cwd_from_log && log_cwd)
            if (auto cwd = log_cwd(c.path, caches)) c.session.cwd = std::move(*cwd);
        c.session.recent_messages = read_recent_messages(c.path, agent, caches);
        if (caches)
            caches->listed_logs.push_back(
                ListedLog{agent, c.session.id, c.path, c.session.recent_messages.read_through()});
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

std::optional<std::string_view> string_member(dom::element value, std::string_view name) {
    auto m = member(value, name);
    std::string_view s;
    if (!m || m->get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
    return s;
}

std::optional<std::string> content_text(dom::element value) {
    std::string_view s;
    if (value.get_string().get(s) == simdjson::SUCCESS) return std::string(s);
    dom::array arr;
    if (value.get_array().get(arr) != simdjson::SUCCESS) return std::nullopt;
    std::string joined;
    bool first = true;
    for (auto part : arr) {
        auto text = string_member(part, "text");
        if (!text) continue;
        if (!first) joined += '\n';
        joined += *text;
        first = false;
    }
    if (joined.empty()) return std::nullopt;
    return joined;
}

std::optional<SessionMessage> line_message(dom::element line, models::AgentType agent, bool* event) {
    if (event) *event = false;
    const LogFormat* log = of(agent).log;
    if (!log) return std::nullopt;
    auto read = log->message(line);
    if (event) *event = read.repeat;
    return std::move(read.message);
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

}  // namespace

std::string kept_text(std::string_view text) {
    auto trimmed = util::trim_unicode(text);
    if (trimmed.size() <= kMaxMessageChars) return std::string(trimmed);  // fewer bytes than the cap
    return std::string(util::truncate_chars(trimmed, kMaxMessageChars));
}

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
    const LogFormat* log = of(agent).log;
    if (!log) return {};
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
    // Repeats of conversation items are shown only from a window without items.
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
        auto read = log->message(line);
        auto& message = read.message;
        const bool event = read.repeat;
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
    models::MessageList list(messages_from(fd.get(), st, agent, caches->scratch));
    list.set_read_through(st.st_size);
    return caches->messages.put(path, stamp_of(st), std::move(list));
}

}  // namespace agents
