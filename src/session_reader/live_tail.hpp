#pragma once
// Messages as they are appended: the logs of the listed sessions are watched
// with the system's file notifications, and only the bytes appended since the last look are read.
// Each line that gives a message (by the same rules as the recent messages) becomes a
// session.message event.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <simdjson.h>

#include "events.hpp"
#include "live_messages.hpp"
#include "models.hpp"
#include "platform/file_watch.hpp"

namespace session_reader {

struct WatchedLog {
    models::AgentType agent = models::AgentType::Claude;
    std::string session_id;
    std::string path;
    std::int64_t read_through = -1;  // the bytes the listed messages were read from
};

class LiveTail {
public:
    // Nothing is watched where the system gives no notifications. Messages read are also kept in
    // `live` (when given) until the published session list holds them; `changed` (when given) is
    // called whenever a log grew or joined the list.
    explicit LiveTail(std::shared_ptr<events::Journal> journal, std::shared_ptr<models::LiveMessages> live = nullptr,
                      std::function<void()> changed = nullptr);

    // The logs to watch now (from the session watcher's cycle, once its list is published). A log
    // not watched before is followed from where its listed messages were read (its end when that
    // is unknown): what it held before is in the session's recent messages (a log that joins the
    // list may be an old conversation resumed, whose history is not news).
    void set_logs(const std::vector<WatchedLog>& logs);

    // Waits for writes and journals what they appended; never returns.
    [[noreturn]] void run();

    // One round: reads what was appended to the logs with these handles (all when empty).
    void read_appended(const std::vector<int>& handles);

private:
    struct Log {
        WatchedLog log;
        int handle = -1;
        std::int64_t offset = 0;
        std::string partial;  // a last line without its line end yet
        bool seen = false;
        bool items_seen = false;  // the log writes conversation items, which events only repeat
    };
    void read_log(Log& log);

    std::shared_ptr<events::Journal> journal_;
    std::shared_ptr<models::LiveMessages> live_;
    std::function<void()> changed_;
    std::unique_ptr<platform::FileWatch> watch_;
    std::mutex mutex_;
    std::unordered_map<std::string, Log> logs_;  // by path
    simdjson::dom::parser parser_;
};

}  // namespace session_reader
