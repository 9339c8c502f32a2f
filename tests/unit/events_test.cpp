#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "approvals.hpp"
#include "events.hpp"

namespace {

std::vector<std::uint64_t> seqs(const events::Batch& b) {
    std::vector<std::uint64_t> out;
    for (const auto& e : b.events) out.push_back(e->seq);
    return out;
}

TEST(EventJournal, KeepsTheNewestAndTellsAClientThatFellBehind) {
    events::Journal journal(3);
    EXPECT_EQ(journal.last(), 0u);
    auto empty = journal.after(0, 10);
    EXPECT_FALSE(empty.reset);
    EXPECT_TRUE(empty.events.empty());
    EXPECT_EQ(empty.next, 0u);
    for (int i = 0; i < 5; ++i) journal.publish("run.started", {{"n", i}});
    EXPECT_EQ(journal.last(), 5u);

    struct Case {
        std::uint64_t after;
        std::size_t limit;
        bool reset;
        std::vector<std::uint64_t> seqs;
        std::uint64_t next;
    } cases[] = {
        {2, 10, false, {3, 4, 5}, 5},  // exactly what is kept
        {4, 10, false, {5}, 5},
        {5, 10, false, {}, 5},         // up to date
        {1, 10, true, {3, 4, 5}, 5},   // event 2 was dropped
        {0, 10, true, {3, 4, 5}, 5},
        {9, 10, true, {3, 4, 5}, 5},   // from another run of the daemon
        {2, 2, false, {3, 4}, 4},      // a limited batch goes on where it stopped
    };
    for (const auto& c : cases) {
        auto b = journal.after(c.after, c.limit);
        EXPECT_EQ(b.reset, c.reset) << c.after;
        EXPECT_EQ(seqs(b), c.seqs) << c.after;
        EXPECT_EQ(b.next, c.next) << c.after;
    }
    std::string text = journal.after(4, 10).events[0]->json;
    EXPECT_TRUE(text.starts_with(R"({"at":")")) << text;
    EXPECT_TRUE(text.ends_with(R"(Z","data":{"n":4},"seq":5,"type":"run.started"})")) << text;
    EXPECT_NE(events::Journal().epoch(), journal.epoch());
}

TEST(EventJournal, KeepsTheNewestWithinItsBytesAndAlwaysTheLastOne) {
    events::Journal journal(100, 3000);
    std::string kilobyte(1000, 'k');
    for (int i = 0; i < 6; ++i) journal.publish("approval.requested", {{"text", kilobyte}});
    auto kept = journal.after(0, 100);
    EXPECT_TRUE(kept.reset);  // the oldest went for their bytes, not their number
    std::size_t bytes = 0;
    for (const auto& e : kept.events) bytes += e->json.size();
    EXPECT_LE(bytes, 3000u);
    EXPECT_GE(kept.events.size(), 2u);
    EXPECT_EQ(kept.events.back()->seq, 6u);

    // One event larger than the whole bound is still told.
    journal.publish("approval.requested", {{"text", std::string(5000, 'x')}});
    auto last = journal.after(6, 100);
    EXPECT_FALSE(last.reset);
    ASSERT_EQ(seqs(last), (std::vector<std::uint64_t>{7}));
    EXPECT_TRUE(journal.after(0, 100).reset);
}

TEST(EventJournal, AWaiterIsWokenByThePublishAfterItsLook) {
    events::Journal journal;
    boost::asio::io_context io;
    bool woken = false;
    std::uint64_t seen = 0;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto waiter = std::make_shared<util::Wakeup>(io.get_executor());
            auto b = journal.after(0, 10, waiter);
            EXPECT_TRUE(b.events.empty());
            // Published from another thread before the wait has even begun: not lost.
            std::thread([&] { journal.publish("session.new", {}); }).join();
            woken = co_await waiter->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
            seen = journal.after(0, 10).next;
        },
        boost::asio::detached);
    io.run();
    EXPECT_TRUE(woken);
    EXPECT_EQ(seen, 1u);
}

TEST(Approvals, LongStringsOfAToolsInputAreCutAtACharacterBoundary) {
    std::string euro = "\xe2\x82\xac";  // three bytes
    struct Case {
        nlohmann::json in;
        nlohmann::json out;
    } cases[] = {
        {{{"command", "ls"}}, {{"command", "ls"}}},
        {{{"a", std::string(9, 'x')}}, {{"a", std::string(8, 'x')}}},
        {{{"a", "xxxxxxx" + euro}}, {{"a", "xxxxxxx"}}},  // the euro sign would be split
        {{{"nested", {{"list", {std::string(10, 'y'), 5, nullptr}}}}}, {{"nested", {{"list", {std::string(8, 'y'), 5, nullptr}}}}}},
        {nlohmann::json::array({std::string(8, 'z')}), nlohmann::json::array({std::string(8, 'z')})},
    };
    for (const auto& c : cases) EXPECT_EQ(approvals::cut_strings(c.in, 8), c.out) << c.in;
}

TEST(Approvals, WhatIsKeptOfAnInputIsBoundAsAWholeAndMarkedWhenCut) {
    using nlohmann::json;
    struct Case {
        const char* what;
        json in;
        json out;
        bool cut;
    } cases[] = {
        {"small", {{"command", "ls"}, {"n", 1}}, {{"command", "ls"}, {"n", 1}}, false},
        {"exactly the limit", {{"a", std::string(14, 'x')}}, {{"a", std::string(14, 'x')}}, false},  // {"a":"x..."} = 22
        {"a long string", {{"a", std::string(30, 'x')}}, {{"a", std::string(14, 'x')}}, true},
        {"members after the first that does not fit", {{"a", "12345678"}, {"b", "12345678"}, {"c", 1}},
         {{"a", "12345678"}}, true},
        {"a nested list cut inside", {{"a", {1, 22, 333, 4444, 55555, 666666}}, {"b", 1}}, {{"a", {1, 22, 333, 4444}}},
         true},
        {"an array at the top", json::array({"123456789", "123456789", "1"}), json::array({"123456789", "123456"}),
         true},
        {"escapes count as written", {{"a", "\x01\x01\x01"}}, {{"a", "\x01\x01"}}, true},
        {"no character is split", {{"a", std::string(13, 'x') + "\xe2\x82\xac"}}, {{"a", std::string(13, 'x')}}, true},
    };
    for (const auto& c : cases) {
        auto kept = approvals::keep_input(c.in, 16, 22);
        EXPECT_EQ(kept.value, c.out) << c.what;
        EXPECT_EQ(kept.cut, c.cut) << c.what;
        EXPECT_LE(kept.value.dump().size(), 22u) << c.what;
    }

    // The real bounds: 1,500 strings of 1 KB come down to at most 64 KiB of text.
    std::map<std::string, std::string> strings;
    for (int i = 0; i < 1500; ++i) strings.emplace(std::to_string(10000 + i), std::string(1000, 'v'));
    json big = strings;
    auto kept = approvals::keep_input(big);
    EXPECT_TRUE(kept.cut);
    EXPECT_LE(kept.value.dump().size(), approvals::kMaxInputBytes);
    EXPECT_GT(kept.value.dump().size(), approvals::kMaxInputBytes - 1100);
    EXPECT_EQ(kept.value.begin().key(), "10000");
}

TEST(Approvals, TheTimeOutComesFromTheEnvironment) {
    struct Case {
        const char* value;
        long seconds;
    } cases[] = {{nullptr, 300}, {"", 300}, {"5", 5}, {"0", 300}, {"-3", 300}, {"1.5", 300}, {"abc", 300},
                 {"86400", 86400}, {"86401", 300}, {"99999999999999999999", 300}};
    for (const auto& c : cases) {
        if (c.value) ::setenv("MOSSWELL_APPROVAL_TIMEOUT_SECS", c.value, 1);
        else ::unsetenv("MOSSWELL_APPROVAL_TIMEOUT_SECS");
        EXPECT_EQ(approvals::timeout_from_env().count(), c.seconds) << (c.value ? c.value : "unset");
    }
    ::unsetenv("MOSSWELL_APPROVAL_TIMEOUT_SECS");
}

TEST(Approvals, EachIsDecidedOnceAndOldestPendingComeFirst) {
    auto journal = std::make_shared<events::Journal>();
    approvals::Board board(journal, std::chrono::seconds(300));
    approvals::Approval a;
    a.run_id = "r1";
    auto first = board.request(a, nullptr);
    auto second = board.request(a, nullptr);
    a.run_id = "r2";
    auto other = board.request(a, nullptr);
    auto pending = board.pending();
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0].id, first.id);
    EXPECT_EQ(pending[2].id, other.id);
    EXPECT_TRUE(board.has_pending("r1"));

    using R = approvals::Board::Result;
    EXPECT_EQ(board.decide(first.id, approvals::Decision::Allow, ""), R::Decided);
    EXPECT_EQ(board.decide(first.id, approvals::Decision::Deny, ""), R::AlreadyDecided);
    EXPECT_EQ(board.decide("nope", approvals::Decision::Deny, ""), R::Unknown);
    board.drop_run("r1");
    EXPECT_EQ(board.outcome(second.id)->by, "run-ended");
    EXPECT_FALSE(board.has_pending("r1"));
    EXPECT_EQ(board.expire(other.id).by, "timeout");
    EXPECT_EQ(board.decide(other.id, approvals::Decision::Allow, ""), R::AlreadyDecided);
    EXPECT_EQ(board.outcome(first.id)->decision, approvals::Decision::Allow);  // not overwritten
    EXPECT_TRUE(board.pending().empty());
    EXPECT_EQ(journal->last(), 6u);  // three requested, three resolved
}

TEST(Approvals, DecidedOnesAreRememberedWithinABoundOfBytes) {
    approvals::Board board(std::make_shared<events::Journal>(), std::chrono::seconds(300));
    approvals::Approval a;
    a.run_id = "r";
    std::vector<std::string> ids;
    // Denials that each carry a message of a megabyte: only the newest few are remembered.
    for (int i = 0; i < 8; ++i) {
        ids.push_back(board.request(a, nullptr).id);
        ASSERT_EQ(board.decide(ids.back(), approvals::Decision::Deny, std::string(1 << 20, 'm')),
                  approvals::Board::Result::Decided);
    }
    using R = approvals::Board::Result;
    EXPECT_EQ(board.decide(ids.front(), approvals::Decision::Allow, ""), R::Unknown);
    EXPECT_EQ(board.decide(ids.back(), approvals::Decision::Allow, ""), R::AlreadyDecided);
    std::size_t remembered = 0;
    for (const auto& id : ids) remembered += board.outcome(id).has_value();
    EXPECT_GE(remembered, 3u);
    EXPECT_LE(remembered * (1 << 20), approvals::kRememberDecidedBytes);
}

}  // namespace
