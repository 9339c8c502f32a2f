#pragma once
// The session log-line readers take a log's last lines from the end backwards in growing chunks.
// Checked here against a plain forward walk over the same window that keeps the last 100 messages.
// The log is an in-memory file; an input starting with byte 1 is put behind filler so that the log
// is longer than the window and the window starts inside a line.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <simdjson.h>

#include "fuzz_check.hpp"
#include "session_reader/mod.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace fuzz {

inline std::vector<models::SessionMessage> forward_walk(std::string_view file, models::AgentType agent) {
    using namespace session_reader;
    const bool tail = file.size() > kTailBytes;
    std::string_view window = tail ? file.substr(file.size() - kTailBytes) : file;
    if (tail && window.find('\n') != std::string_view::npos) window.remove_prefix(window.find('\n') + 1);
    std::vector<models::SessionMessage> out, events;  // events show only from a window without items
    simdjson::dom::parser parser;
    for (;;) {
        auto nl = window.find('\n');
        std::string line(window.substr(0, nl));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) {
            simdjson::dom::element doc;
            if (parser.parse(line).get(doc) == simdjson::SUCCESS) {
                bool event = false;
                auto message = line_message(doc, agent, &event);
                if (message && util::is_valid_utf8(message->text)) {
                    auto text = util::trim_unicode(message->text);
                    text = util::truncate_chars(text, kMaxMessageChars);
                    if (!text.empty()) (event ? events : out).push_back({message->role, std::string(text)});
                }
            }
        }
        if (nl == std::string_view::npos) break;
        window.remove_prefix(nl + 1);
    }
    if (out.empty()) out = std::move(events);
    if (out.size() > kMaxMessages) out.erase(out.begin(), out.end() - kMaxMessages);
    return out;
}

// Writes the log to an in-memory file; its path is /proc/self/fd/N while `fd` lives.
inline util::UniqueFd memory_file(std::string_view content) {
    util::UniqueFd fd(::memfd_create("fuzz-log", MFD_CLOEXEC));
    FUZZ_CHECK(fd);
    std::size_t done = 0;
    while (done < content.size()) {
        auto n = ::write(fd.get(), content.data() + done, content.size() - done);
        FUZZ_CHECK(n > 0);
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

inline std::string log_of(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz_text(data, size);
    if (size < 2 || data[0] != 1) return std::string(text);
    // Longer than the window by up to 255 bytes, so the window starts in the filler or in the
    // first lines.
    text.remove_prefix(2);
    std::string log(session_reader::kTailBytes + data[1] - std::min(text.size(), session_reader::kTailBytes), 'x');
    log.append(text);
    return log;
}

inline void check_log(const std::uint8_t* data, std::size_t size, models::AgentType agent) {
    auto log = log_of(data, size);
    auto fd = memory_file(log);
    auto path = "/proc/self/fd/" + std::to_string(fd.get());
    auto got = session_reader::read_recent_messages(path, agent);
    FUZZ_CHECK(got.size() <= session_reader::kMaxMessages);
    for (const auto& m : got) {
        FUZZ_CHECK(m.role == "user" || m.role == "assistant");
        FUZZ_CHECK(!m.text.empty() && util::is_valid_utf8(m.text));
        FUZZ_CHECK(util::char_count(m.text) <= session_reader::kMaxMessageChars);
    }
    auto want = forward_walk(log, agent);
    FUZZ_CHECK(got.size() == want.size());
    for (std::size_t i = 0; i < got.size(); ++i) FUZZ_CHECK(got[i].role == want[i].role && got[i].text == want[i].text);
}

}  // namespace fuzz
