#pragma once
// Keeps the usage summary current for the life of the daemon: the first request has it computed
// (the summary absent and "refreshing" true meanwhile); after that, logs that grew or joined the
// session list are counted as they come, incrementally like the first time, and the 30-day window
// moves at midnight UTC. While nothing changes, its thread only sleeps.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "app_state.hpp"
#include "util/time.hpp"

namespace project_activity {

class Keeper : public ActivityKeeping {
public:
    using Clock = std::function<util::Timestamp()>;
    struct Options {
        std::optional<std::filesystem::path> home;
        Clock clock = util::now;
        // Changes are gathered this long before they are counted: an agent writes a turn as a
        // burst of lines.
        std::chrono::milliseconds settle{500};
    };

    Keeper(std::shared_ptr<store::Pool> db, std::shared_ptr<Shared<ActivitySummary>> cache,
           std::shared_ptr<std::atomic<bool>> refreshing, std::shared_ptr<boost::asio::thread_pool> blocking,
           Options options);
    ~Keeper() override;
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;

    // The first call starts the first computation; a later one asks for a recount.
    void start() override;
    // Something was appended to a log, or a new one is listed: recount soon (once started).
    void logs_changed() override;

private:
    void run();
    void compute();

    std::shared_ptr<store::Pool> db_;
    std::shared_ptr<Shared<ActivitySummary>> cache_;
    std::shared_ptr<std::atomic<bool>> refreshing_;
    std::shared_ptr<boost::asio::thread_pool> blocking_;
    Options options_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool started_ = false;
    bool dirty_ = false;
    bool stopping_ = false;
    std::chrono::sys_days computed_day_{};  // the last day of the window last computed
    std::thread thread_;
};

}  // namespace project_activity
