#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "events.hpp"
#include "live_messages.hpp"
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

// A log that joins the tail is followed from the byte its listed messages were read through: a line
// written in between is read at once. What the tail reads is kept until a list read past it is out,
// and dropped with the log when the log is cut short.
TEST(LiveTail, FollowsAJoiningLogFromItsListAndKeepsWhatTheListLacks) {
    support::TempDir tmp;
    const auto log = tmp.path() / "session.jsonl";
    auto line = [](const std::string& text) { return R"({"type":"user","message":{"content":")" + text + "\"}}\n"; };
    auto append = [&](const std::string& text) { std::ofstream(log, std::ios::app) << line(text); };
    support::write_file(log, line("listed"));
    const auto listed = static_cast<std::int64_t>(std::filesystem::file_size(log));
    append("between the list and the watch");
    const auto second = static_cast<std::int64_t>(std::filesystem::file_size(log));

    auto journal = std::make_shared<events::Journal>();
    auto live = std::make_shared<models::LiveMessages>();
    int changes = 0;
    session_reader::LiveTail tail(journal, live, [&] { ++changes; });
    auto kept = [&](std::int64_t through) {
        std::vector<std::string> texts;
        for (const auto& m : live->after(models::AgentType::Claude, "s-1", through)) texts.push_back(m.text);
        return texts;
    };
    using Texts = std::vector<std::string>;

    tail.set_logs({{models::AgentType::Claude, "s-1", log.string(), listed}});
    EXPECT_EQ(kept(listed), Texts{"between the list and the watch"});
    ASSERT_EQ(journal->after(0, 100).events.size(), 1u);
    EXPECT_GE(changes, 1);

    append("appended");
    const int before = changes;
    tail.read_appended({});
    EXPECT_EQ(kept(listed), (Texts{"between the list and the watch", "appended"}));
    EXPECT_EQ(kept(second), Texts{"appended"});
    EXPECT_GT(changes, before);

    // A list read through the second line is out: only the third is still needed.
    tail.set_logs({{models::AgentType::Claude, "s-1", log.string(), second}});
    EXPECT_EQ(kept(-1), Texts{"appended"});

    // Cut short: nothing of it is kept.
    support::write_file(log, line("new"));
    tail.read_appended({});
    EXPECT_TRUE(kept(-1).empty());
    EXPECT_EQ(journal->after(0, 100).events.size(), 2u);
}

}  // namespace
