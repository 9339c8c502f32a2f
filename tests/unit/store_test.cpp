#include <gtest/gtest.h>

#include "store.hpp"
#include "support/daemon.hpp"

namespace {

// Statements stay valid while they are held, however many other texts the connection prepares
// and whether or not the same text is in use twice.
TEST(StoreStatementCache, HeldStatementsSurviveEvictionAndReuse) {
    support::TempDir dir;
    auto conn = store::Connection::open((dir.path() / "s.sqlite").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                        std::chrono::milliseconds(0), 2);
    ASSERT_TRUE(conn);
    auto& c = **conn;

    auto held = c.prepare("SELECT ?1");
    ASSERT_TRUE(held);
    held->bind(1, std::int64_t{5});
    // The same text again while the first is held: its own statement, its own bindings.
    {
        auto twin = c.prepare("SELECT ?1");
        ASSERT_TRUE(twin);
        twin->bind(1, std::int64_t{6});
        ASSERT_TRUE(twin->step().value());
        EXPECT_EQ(twin->column_int64(0), 6);
    }
    // More texts than the cache holds: the held statement must not be the one evicted.
    for (int i = 0; i < 5; ++i) {
        auto other = c.prepare("SELECT " + std::to_string(i));
        ASSERT_TRUE(other);
        ASSERT_TRUE(other->step().value());
        EXPECT_EQ(other->column_int64(0), i);
    }
    {
        auto a = c.prepare("SELECT 10"), b = c.prepare("SELECT 11");  // cache full of held statements
        ASSERT_TRUE(a && b);
        auto extra = c.prepare("SELECT 12");
        ASSERT_TRUE(extra);
        ASSERT_TRUE(extra->step().value());
        EXPECT_EQ(extra->column_int64(0), 12);
    }
    ASSERT_TRUE(held->step().value());
    EXPECT_EQ(held->column_int64(0), 5);
}

}  // namespace
