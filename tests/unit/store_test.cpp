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

// A caller can tell a busy database from a damaged one and from a plain mistake.
TEST(StoreErrors, CarryTheirKindAndResultCode) {
    support::TempDir dir;
    const auto rw = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    auto path = (dir.path() / "s.sqlite").string();
    auto writer = store::Connection::open(path, rw, std::chrono::milliseconds(0));
    auto other = store::Connection::open(path, rw, std::chrono::milliseconds(0));
    ASSERT_TRUE(writer && other);
    ASSERT_TRUE((*writer)->execute("CREATE TABLE t (x)"));
    ASSERT_TRUE((*writer)->execute("BEGIN EXCLUSIVE"));
    auto busy = (*other)->execute("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code & 0xff, SQLITE_BUSY);

    support::write_file(dir.path() / "junk.sqlite", std::string(4096, 'x'));
    auto junk = store::Connection::open((dir.path() / "junk.sqlite").string(), rw, std::chrono::milliseconds(0));
    ASSERT_TRUE(junk);
    auto corrupt = (*junk)->execute("SELECT * FROM sqlite_master");
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().code, SQLITE_NOTADB);

    auto mistake = (*writer)->prepare_uncached("SELECT * FROM no_such_table");
    ASSERT_FALSE(mistake);
    EXPECT_EQ(mistake.error().code, SQLITE_ERROR);
    EXPECT_NE(mistake.error().message.find("no such table"), std::string::npos);
}

}  // namespace
