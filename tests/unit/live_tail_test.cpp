#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "events.hpp"
#include "session_reader/live_tail.hpp"
#include "support/daemon.hpp"
#include "support/notify_queue.hpp"

namespace {

// A line appended while the notification queue is full (its own notification lost) still
// reaches the journal: after an overflow the tail reads every log it follows again from where it
// was, and only what was appended since.
TEST(LiveTail, ALineAppendedWhileTheQueueOverflowedIsJournalled) {
    support::TempDir tmp;
    const auto log = tmp.path() / "session.jsonl", busy_a = tmp.path() / "a.jsonl", busy_b = tmp.path() / "b.jsonl";
    support::write_file(log, R"({"type":"user","message":{"content":"before"}})" "\n");
    support::write_file(busy_a, "");
    support::write_file(busy_b, "");
    auto journal = std::make_shared<events::Journal>();
    auto tail = std::make_shared<session_reader::LiveTail>(journal);
    tail->set_logs({{models::AgentType::Claude, "s-1", log.string()},
                    {models::AgentType::Claude, "s-a", busy_a.string()},
                    {models::AgentType::Claude, "s-b", busy_b.string()}});
    // Nothing reads the queue yet, so it surely fills.
    if (!support::overflow_notify_queue(busy_a, busy_b)) GTEST_SKIP() << "no queue to fill";
    {
        std::ofstream appended(log, std::ios::app);
        appended << R"({"type":"user","message":{"content":"after the overflow"}})" "\n";
    }
    // As the session watcher runs it: on a thread of its own, for good.
    std::thread([tail] { tail->run(); }).detach();

    std::vector<std::string> seen;
    ASSERT_TRUE(support::wait_until(
        [&] {
            seen.clear();
            for (const auto& e : journal->after(0, 100).events) seen.push_back(e->json);
            return !seen.empty();
        },
        std::chrono::seconds(10)));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find(R"("sessionId":"s-1")"), std::string::npos) << seen[0];
    EXPECT_NE(seen[0].find("after the overflow"), std::string::npos) << seen[0];
}

}  // namespace
