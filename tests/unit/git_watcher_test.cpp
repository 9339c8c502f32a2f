// The repository monitor reads a repository again only when its watch saw a change.
#include <gtest/gtest.h>

#include "git_watcher.hpp"
#include "support/daemon.hpp"
#include "task_store.hpp"
#include "util/git.hpp"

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
}

// With the full read always due, a repository whose watch is sound is read again only when a file
// outside it that git reads has changed: here the user's ignore file, whose folder (libgit2's
// search path) is pointed at the test's. A repository with submodules, whose repositories lie
// where the watch does not look, is read every time, as is one without a watch.
TEST_F(MonitorFixture, ASoundWatchIsReadAgainOnlyWhenAFileOutsideItChanges) {
    util::git::Library library;  // keeps the search path set here for the test's length
    auto xdg = dir.path() / "xdg";
    fs::create_directories(xdg);
    ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG, xdg.c_str()), 0);
    support::write_file(repo / "scratch.log", "x");

    git_watcher::Monitor always(std::chrono::seconds(0));
    auto first = always.refresh(*pool);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].dirty) << "an untracked file";
    always.refresh(*pool);
    EXPECT_EQ(always.reads(), 3u) << "nothing changed, inside or outside: only the path without a watch is read";

    support::write_file(xdg / "ignore", "*.log\n");
    auto ignored = always.refresh(*pool);
    EXPECT_EQ(always.reads(), 5u);
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_FALSE(ignored[0].dirty) << "the user's new ignore file hides the untracked file";
    always.refresh(*pool);
    EXPECT_EQ(always.reads(), 6u);

    fs::create_directories(repo / ".git/modules");
    always.refresh(*pool);
    auto with_modules = always.reads();
    always.refresh(*pool);
    EXPECT_EQ(always.reads(), with_modules + 2) << "submodules: the full read stays";
}

}  // namespace
