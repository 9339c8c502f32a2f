#include "events.hpp"

#include <algorithm>

#include "models.hpp"
#include "util/uuid.hpp"

namespace events {

namespace {

// What an event holds in memory, near enough.
std::size_t footprint(const Event& e) { return sizeof(Event) + e.type.size() + e.json.size(); }

}  // namespace

Journal::Journal(std::size_t capacity, std::size_t capacity_bytes)
    : capacity_(std::max<std::size_t>(1, capacity)), capacity_bytes_(capacity_bytes), epoch_(util::uuid_v4()) {}

std::uint64_t Journal::publish(std::string type, nlohmann::json data) {
    auto at = util::format_rfc3339_z(util::now());
    std::vector<std::weak_ptr<util::Wakeup>> waiters;
    std::uint64_t seq;
    {
        std::lock_guard lock(mutex_);
        seq = ++last_;
        auto event = std::make_shared<Event>();
        event->seq = seq;
        event->type = type;
        event->json = models::dump_json({{"at", at}, {"data", std::move(data)}, {"seq", seq}, {"type", std::move(type)}});
        bytes_ += footprint(*event);
        events_.push_back(std::move(event));
        while (events_.size() > 1 && (events_.size() > capacity_ || bytes_ > capacity_bytes_)) {
            bytes_ -= footprint(*events_.front());
            events_.pop_front();
        }
        waiters.swap(waiters_);
    }
    for (auto& w : waiters)
        if (auto waiter = w.lock()) waiter->wake();
    return seq;
}

std::uint64_t Journal::last() const {
    std::lock_guard lock(mutex_);
    return last_;
}

Batch Journal::after(std::uint64_t after, std::size_t limit, const std::shared_ptr<util::Wakeup>& waiter) {
    Batch batch;
    std::lock_guard lock(mutex_);
    std::uint64_t first = events_.empty() ? last_ + 1 : events_.front()->seq;
    // Events between `after` and the oldest kept were dropped; a number beyond the newest comes
    // from another run of the daemon. Either way the client starts again from what is kept.
    if (after + 1 < first || after > last_) {
        batch.reset = true;
        after = first - 1;
    }
    auto it = events_.begin() + static_cast<std::ptrdiff_t>(after + 1 - first);
    for (; it != events_.end() && batch.events.size() < limit; ++it) batch.events.push_back(*it);
    batch.next = batch.events.empty() ? after : batch.events.back()->seq;
    if (batch.events.empty() && waiter) {
        std::erase_if(waiters_, [](const std::weak_ptr<util::Wakeup>& w) { return w.expired(); });
        waiters_.push_back(waiter);
    }
    return batch;
}

}  // namespace events
