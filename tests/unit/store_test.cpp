#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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
    EXPECT_EQ(busy.error().call, "INSERT INTO t VALUES (1)");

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

// Whatever fails, preparing or running, cached or not, on a connection or through the pool, the
// error names the statement, on one line however it was written.
TEST(StoreErrors, NameTheirStatement) {
    support::TempDir dir;
    auto pool = store::Pool::open((dir.path() / "s.sqlite").string());
    ASSERT_TRUE(pool);
    ASSERT_TRUE((*pool)->execute("CREATE TABLE u (x UNIQUE NOT NULL)"));
    ASSERT_TRUE((*pool)->execute("INSERT INTO u VALUES (1)"));
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease);

    auto cached = (*lease)->prepare("INSERT INTO u VALUES (?1)");
    ASSERT_TRUE(cached);
    auto duplicate = cached->bind(1, std::int64_t{1}).run();
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().code, SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_EQ(duplicate.error().call, "INSERT INTO u VALUES (?1)");
    EXPECT_EQ(duplicate.error().describe().rfind("INSERT INTO u VALUES (?1): error returned from database: (2067)", 0),
              0u)
        << duplicate.error().describe();

    struct Case {
        std::string sql;
        std::string call;
    } cases[] = {
        {"SELECT nothing FROM nowhere", "SELECT nothing FROM nowhere"},
        {"INSERT INTO u\n    VALUES (NULL)\n", "INSERT INTO u VALUES (NULL)"},
        {"CREATE TABLE u (y)", "CREATE TABLE u (y)"},
    };
    for (const auto& c : cases) {
        auto uncached = (*lease)->prepare_uncached(c.sql);
        auto failed = uncached ? uncached->run() : util::Result<int>(uncached.error());
        ASSERT_FALSE(failed) << c.sql;
        EXPECT_EQ(failed.error().call, c.call);
        auto via_cache = (*lease)->prepare(c.sql);
        failed = via_cache ? via_cache->run() : util::Result<int>(via_cache.error());
        ASSERT_FALSE(failed) << c.sql;
        EXPECT_EQ(failed.error().call, c.call);
    }
    auto through_pool = (*pool)->execute("INSERT INTO u VALUES (1)");
    ASSERT_FALSE(through_pool);
    EXPECT_EQ(through_pool.error().call, "INSERT INTO u VALUES (1)");
}

// Callers that wait for a connection get one in the order they came, one given back going to
// the longest waiter; one that gives up leaves the queue without taking a turn from those behind.
TEST(StorePool, WaitersAreServedInArrivalOrder) {
    support::TempDir dir;
    store::PoolOptions options;
    options.max_connections = 1;
    options.acquire_timeout = std::chrono::milliseconds(10000);
    auto opened = store::Pool::open((dir.path() / "s.sqlite").string(), options);
    ASSERT_TRUE(opened);
    auto pool = *opened;
    auto held = std::make_unique<store::Lease>(std::move(pool->acquire().value()));

    constexpr int kWaiters = 8;
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&, i] {
            auto lease = pool->acquire();
            ASSERT_TRUE(lease) << lease.error().describe();
            std::lock_guard lock(order_mutex);
            order.push_back(i);
        });
        ASSERT_TRUE(support::wait_until([&] { return pool->waiting() == static_cast<std::size_t>(i + 1); },
                                        std::chrono::milliseconds(5000)));
    }
    held.reset();
    for (auto& t : threads) t.join();
    std::vector<int> expected(kWaiters);
    for (int i = 0; i < kWaiters; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);

    // Many callers at once, more than there are connections: every one is served.
    std::atomic<int> served{0};
    threads.clear();
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            for (int n = 0; n < 50; ++n)
                if (pool->execute("SELECT 1")) ++served;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(served.load(), 300);
    EXPECT_EQ(pool->waiting(), 0u);
}

TEST(StorePool, AWaiterThatGivesUpLeavesTheQueue) {
    support::TempDir dir;
    store::PoolOptions options;
    options.max_connections = 1;
    options.acquire_timeout = std::chrono::milliseconds(300);
    auto opened = store::Pool::open((dir.path() / "s.sqlite").string(), options);
    ASSERT_TRUE(opened);
    auto pool = *opened;
    auto held = std::make_unique<store::Lease>(std::move(pool->acquire().value()));
    auto gave_up = pool->acquire();
    ASSERT_FALSE(gave_up);
    EXPECT_EQ(gave_up.error().code, SQLITE_BUSY);
    EXPECT_EQ(gave_up.error().call, "acquire a connection");
    EXPECT_EQ(pool->waiting(), 0u);

    bool served = false;
    std::thread later([&] { served = pool->acquire().ok(); });
    ASSERT_TRUE(support::wait_until([&] { return pool->waiting() == 1; }, std::chrono::milliseconds(5000)));
    held.reset();
    later.join();
    EXPECT_TRUE(served);
}

}  // namespace
