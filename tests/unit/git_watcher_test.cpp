// The repository monitor reads a repository again only when its watch saw a change.
#include <gtest/gtest.h>

#include "git_watcher.hpp"
#include "support/daemon.hpp"
#include "task_store.hpp"

namespace {

using support::TempDir;
namespace fs = std::filesystem;

struct MonitorFixture : ::testing::Test {
    TempDir dir;
    fs::path repo = dir.path() / "repo";
    std::shared_ptr<store::Pool> pool;

    void SetUp() override {
        fs::create_directories(repo);
        auto r = support::sh("export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_AUTHOR_NAME=t "
                             "GIT_AUTHOR_EMAIL=t@example.com GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@example.com; "
                             "git init -q -b main && mkdir -p src/deep && echo a > src/deep/a && git add -A && "
                             "git commit -qm one",
                             repo);
        ASSERT_EQ(r.status, 0) << r.output;
        auto p = store::Pool::open((dir.path() / "store.sqlite").string());
        ASSERT_TRUE(p) << p.error().message;
        pool = *p;
        ASSERT_TRUE(task_store::init_schema(*pool));
        auto added = support::run({"sqlite3", (dir.path() / "store.sqlite").string(),
                                   "INSERT INTO watched_repos (path, added_at) VALUES ('" + repo.string() +
                                       "', 'x'), ('" + (dir.path() / "missing").string() + "', 'y')"});
        ASSERT_EQ(added.status, 0) << added.output;
    }
};

TEST_F(MonitorFixture, ReadsAgainOnlyAfterAChangeOrWhenAFullReadIsDue) {
    git_watcher::Monitor monitor;
    auto first = monitor.refresh(*pool);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(first[0].dirty);
    // The missing path has no watch and is read (and warned about) on every cycle.
    const auto per_cycle = monitor.reads();
    EXPECT_EQ(per_cycle, 2u);
    monitor.refresh(*pool);
    EXPECT_EQ(monitor.reads(), per_cycle + 1) << "nothing changed in the repository";

    support::write_file(repo / "src/deep/a", "b\n");
    auto dirty = monitor.refresh(*pool);
    EXPECT_EQ(monitor.reads(), per_cycle + 3);
    ASSERT_EQ(dirty.size(), 1u);
    EXPECT_TRUE(dirty[0].dirty);
    monitor.refresh(*pool);
    EXPECT_EQ(monitor.reads(), per_cycle + 4);

    // A directory made after the watch began is watched too.
    fs::create_directories(repo / "new/deeper");
    monitor.refresh(*pool);
    EXPECT_EQ(monitor.reads(), per_cycle + 6);
    support::write_file(repo / "new/deeper/f", "x");
    monitor.refresh(*pool);
    EXPECT_EQ(monitor.reads(), per_cycle + 8);

    git_watcher::Monitor always(std::chrono::seconds(0));
    always.refresh(*pool);
    always.refresh(*pool);
    EXPECT_EQ(always.reads(), 4u) << "a full read is always due";
}

}  // namespace
