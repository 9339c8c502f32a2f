#pragma once
// The event journal: one ordered, in-memory list of what happened (messages appended to sessions,
// runs started and finished, approvals asked and decided), kept for clients that wait for news.
// Sequence numbers rise strictly; the epoch names this daemon run, so that a client can tell a
// restart (which starts the numbers again) from a quiet spell.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/time.hpp"
#include "util/wakeup.hpp"

namespace events {

// The journal keeps the newest events up to both bounds (the newest one always).
inline constexpr std::size_t kCapacity = 10000;
inline constexpr std::size_t kCapacityBytes = 16 * 1024 * 1024;

struct Event {
    std::uint64_t seq = 0;
    std::string type;
    std::string json;  // {"at", "data", "seq", "type"}, serialised once
};

struct Batch {
    bool reset = false;  // `after` was older than the journal keeps (or from another epoch)
    std::vector<std::shared_ptr<const Event>> events;
    std::uint64_t next = 0;  // what to ask for next time
};

class Journal {
public:
    explicit Journal(std::size_t capacity = kCapacity, std::size_t capacity_bytes = kCapacityBytes);

    const std::string& epoch() const { return epoch_; }

    // Appends an event and wakes every waiter. Returns its sequence number.
    std::uint64_t publish(std::string type, nlohmann::json data);

    // The sequence number of the newest event (0 before the first).
    std::uint64_t last() const;

    // The events after `after`, at most `limit`. When there are none and `waiter` is given, it is
    // woken by the next publish (registered under the same lock, so nothing slips in between).
    Batch after(std::uint64_t after, std::size_t limit, const std::shared_ptr<util::Wakeup>& waiter = nullptr);

private:
    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::size_t capacity_bytes_;
    std::size_t bytes_ = 0;
    std::string epoch_;
    std::uint64_t last_ = 0;
    std::deque<std::shared_ptr<const Event>> events_;
    std::vector<std::weak_ptr<util::Wakeup>> waiters_;
};

}  // namespace events
