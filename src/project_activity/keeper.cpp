#include "project_activity/keeper.hpp"

#include "platform/thread_name.hpp"

#include "project_activity/project_activity.hpp"
#include "project_activity/report.hpp"

namespace project_activity {

Keeper::Keeper(std::shared_ptr<store::Pool> db, std::shared_ptr<Shared<ActivitySummary>> cache,
               std::shared_ptr<std::atomic<bool>> refreshing, std::shared_ptr<boost::asio::thread_pool> blocking,
               Options options)
    : db_(std::move(db)),
      cache_(std::move(cache)),
      refreshing_(std::move(refreshing)),
      blocking_(std::move(blocking)),
      options_(std::move(options)) {}

Keeper::~Keeper() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Keeper::start() {
    std::lock_guard lock(mutex_);
    if (started_) {
        dirty_ = true;
        wake_.notify_all();
        return;
    }
    started_ = true;
    thread_ = std::thread([this] {
        platform::name_this_thread("activity");
        run();
    });
}

void Keeper::logs_changed() {
    std::lock_guard lock(mutex_);
    if (!started_) return;  // the first computation will see it
    dirty_ = true;
    wake_.notify_all();
}

void Keeper::compute() {
    const auto today = std::chrono::floor<std::chrono::days>(options_.clock());
    try {
        auto summary = collect_blocking(*db_, *blocking_, options_.home, today);
        auto published = cache_->load();
        // An unchanged summary is not published again: the answers made from it stay valid.
        if (!published->has_value() || **published != summary) cache_->store(ActivitySummary(std::move(summary)));
    } catch (const std::exception& e) {
        // Without a summary yet, a later request asks again.
        report_failure("collecting", e);
    }
    // After the summary: a reader that sees the flag cleared also sees the summary.
    refreshing_->store(false, std::memory_order_release);
    std::lock_guard lock(mutex_);
    computed_day_ = today;
}

void Keeper::run() {
    compute();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Asleep until a log changes or the day ends.
        const auto now = options_.clock();
        const auto midnight = std::chrono::floor<std::chrono::days>(now) + std::chrono::days(1);
        const auto until_midnight = std::chrono::ceil<std::chrono::milliseconds>(midnight - now);
        wake_.wait_for(lock, until_midnight, [&] { return dirty_ || stopping_; });
        if (stopping_) break;
        if (dirty_) {
            // Let the rest of the burst arrive, then count it all at once.
            wake_.wait_for(lock, options_.settle, [&] { return stopping_; });
            if (stopping_) break;
            dirty_ = false;
        } else if (std::chrono::floor<std::chrono::days>(options_.clock()) == computed_day_) {
            continue;
        }
        lock.unlock();
        compute();
        lock.lock();
    }
}

}  // namespace project_activity
