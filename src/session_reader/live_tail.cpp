#include "session_reader/live_tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "agents/agent.hpp"
#include "session_reader/mod.hpp"
#include "util/text.hpp"

namespace session_reader {
namespace {

// Appended bytes are read in pieces of this size; a line longer than the limit is dropped.
constexpr std::size_t kReadPiece = 256 * 1024;
constexpr std::size_t kMaxLine = 16 * 1024 * 1024;

}  // namespace

LiveTail::LiveTail(std::shared_ptr<events::Journal> journal, std::shared_ptr<models::LiveMessages> live,
                   std::function<void()> changed)
    : journal_(std::move(journal)),
      live_(std::move(live)),
      changed_(std::move(changed)),
      watch_(platform::open_file_watch()) {}

void LiveTail::set_logs(const std::vector<WatchedLog>& logs) {
    if (!watch_) return;
    bool added_any = false;
    std::lock_guard lock(mutex_);
    for (auto& [path, log] : logs_) log.seen = false;
    for (const auto& w : logs) {
        auto it = logs_.find(w.path);
        if (it != logs_.end()) {
            it->second.seen = true;
            it->second.log = w;
            if (live_) live_->settle(w.agent, w.session_id, w.read_through);
            continue;
        }
        struct ::stat st {};
        if (::stat(w.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        Log log;
        log.log = w;
        log.seen = true;
        log.offset = w.read_through >= 0 && w.read_through <= st.st_size ? w.read_through : st.st_size;
        log.handle = watch_->add(w.path);
        if (log.handle < 0) continue;
        auto added = logs_.emplace(w.path, std::move(log)).first;
        added_any = true;
        // Written between the list's read and the watch: no notification tells of it.
        if (added->second.offset < st.st_size) read_log(added->second);
    }
    for (auto it = logs_.begin(); it != logs_.end();) {
        if (it->second.seen) {
            ++it;
            continue;
        }
        int handle = it->second.handle;
        if (live_) live_->forget(it->second.log.agent, it->second.log.session_id);
        it = logs_.erase(it);
        // Two paths may name one file (and share its watch): keep it while another uses it.
        bool shared = std::any_of(logs_.begin(), logs_.end(), [&](const auto& e) { return e.second.handle == handle; });
        if (!shared) watch_->remove(handle);
    }
    if (added_any && changed_) changed_();
}

void LiveTail::run() {
    for (;;) {
        if (!watch_) {
            std::this_thread::sleep_for(std::chrono::hours(24));
            continue;
        }
        auto changed = watch_->wait(std::chrono::minutes(1));
        if (!changed.empty()) read_appended(changed);
    }
}

void LiveTail::read_appended(const std::vector<int>& handles) {
    std::lock_guard lock(mutex_);
    for (auto& [path, log] : logs_)
        if (handles.empty() || std::find(handles.begin(), handles.end(), log.handle) != handles.end()) read_log(log);
}

void LiveTail::read_log(Log& log) {
    struct ::stat st {};
    UniqueFd fd = open_regular(log.log.path, st);
    if (!fd) return;
    if (st.st_size < log.offset) {
        // Cut short or replaced: go on from its end.
        log.offset = st.st_size;
        log.partial.clear();
        if (live_) live_->forget(log.log.agent, log.log.session_id);
        return;
    }
    if (log.offset < st.st_size && changed_) changed_();
    const agents::LogFormat* format = agents::of(log.log.agent).log;
    std::string piece(kReadPiece, '\0');
    while (log.offset < st.st_size) {
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(st.st_size - log.offset, kReadPiece));
        ssize_t got = ::pread(fd.get(), piece.data(), want, log.offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const std::int64_t piece_at = log.offset;
        log.offset += got;
        std::string_view data(piece.data(), static_cast<std::size_t>(got));
        for (;;) {
            auto nl = data.find('\n');
            if (nl == std::string_view::npos) {
                if (log.partial.size() + data.size() > kMaxLine) log.partial.assign(1, '\x01');  // never parses
                else log.partial.append(data);
                break;
            }
            std::string_view line = data.substr(0, nl);
            data.remove_prefix(nl + 1);
            if (!log.partial.empty()) {
                log.partial.append(line);
                line = log.partial;
            }
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            simdjson::dom::element element;
            if (format && !line.empty() &&
                parser_.parse(line.data(), line.size(), true).get(element) == simdjson::SUCCESS) {
                auto read = format->message(element);
                if (read.item) log.items_seen = true;
                auto& message = read.message;
                if (message && read.repeat && log.items_seen) message.reset();
                if (message && util::is_valid_utf8(message->text)) {
                    std::string text = agents::kept_text(message->text);
                    if (!text.empty()) {
                        models::SessionMessage kept{std::move(message->role), std::move(text)};
                        // Kept by the byte just past its line end, as the list's read_through counts.
                        if (live_)
                            live_->add(log.log.agent, log.log.session_id, piece_at + (data.data() - piece.data()),
                                       kept);
                        journal_->publish("session.message",
                                          {{"sessionId", log.log.session_id},
                                           {"agentType", models::to_string(log.log.agent)},
                                           {"message", models::to_json(kept)}});
                    }
                }
            }
            log.partial.clear();
        }
    }
    if (parser_.capacity() > 256 * 1024) parser_ = simdjson::dom::parser();
}

}  // namespace session_reader
