/*
 * Tests the platform helpers, partly on tables of fixed input and partly against the running
 * system. The pure functions for argument areas, UTF-8 repair, byte search and event mapping are
 * given crafted bytes or paths. The watch tests write real files in temporary directories, use up
 * the first report where there is one, and skip when the system offers no watch. The last tests
 * change the PATH variable and the open file limit, which belong to the whole process; PATH is put
 * back afterwards.
 */
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/file_watch.hpp"
#include "platform/memory.hpp"
#include "platform/open_files.hpp"
#include "platform/proc_args.hpp"
#include "platform/repo_events.hpp"
#include "platform/repo_watch.hpp"
#include "support/daemon.hpp"
#include "support/notify_queue.hpp"
#include "util/text.hpp"

namespace {

using Args = std::vector<std::string>;

// An argument area as the kernel lays it out: argc, the executable path, NUL padding, the
// arguments, then the environment.
std::string area(int argc, std::string_view rest) {
    // The count goes in as the raw bytes of a native int. The rest is a string_view so that the sv
    // literals keep their embedded NULs; a plain literal would end at the first one.
    std::string out(sizeof argc, '\0');
    std::memcpy(out.data(), &argc, sizeof argc);
    out.append(rest);
    return out;
}

TEST(ArgumentArea, ParsesWhateverTheProcessLeftThere) {
    using namespace std::literals;
    const std::string normal = area(3, "/usr/bin/node\0\0\0\0node\0server.js\0--port=3000\0PATH=/bin\0HOME=/\0"sv);
    struct Case {
        const char* what;
        std::string area;
        Args expected;
    };
    // NULs after the path are padding, but an empty string after the first argument is an argument
    // of its own: with argc 2, "sh\0\0X=1" gives "sh" and "". A count of zero or less gives
    // nothing, and one that is too large is bounded by the end of the data.
    const std::vector<Case> cases = {
        {"normal: the environment after argc arguments is left out", normal, {"node", "server.js", "--port=3000"}},
        {"no padding, an empty argument", area(2, "/bin/sh\0sh\0\0X=1\0"sv), {"sh", ""}},
        {"argc 0", area(0, "/bin/sh\0\0\0sh\0"sv), {}},
        {"negative argc", area(-1, "/bin/sh\0sh\0"sv), {}},
        {"huge argc stops at the end of the area", area(INT_MAX, "/bin/sh\0sh\0-c\0"sv), {"sh", "-c"}},
        {"empty", "", {}},
        {"shorter than argc", "\3\0"s, {}},
        {"no NUL at all after argc", area(1, "/bin/sh"), {}},
        {"no NUL at all", std::string(64, 'x'), {}},
        {"cut inside the padding", area(1, "/bin/sh\0\0"sv), {}},
        {"cut inside an argument", area(2, "/bin/sh\0sh\0scr"sv), {"sh", "scr"}},
        {"raw bytes become U+FFFD", area(2, "/bin/\xff\0caf\xc3\xa9\0a\xff\xfe" "b\0"sv),
         {"caf\xc3\xa9", "a\xef\xbf\xbd\xef\xbf\xbd" "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::parse_procargs2(c.area), c.expected) << c.what;
    // Every cut of the normal area: never more than the arguments, each one a prefix of its own.
    const Args full = platform::parse_procargs2(normal);
    // A cut may shorten the last argument returned but none before it: ending the area after
    // "node\0serv" may give "node" and "serv", never a shortened "node". The size is asserted
    // first because the loop below indexes full with got's positions.
    for (std::size_t n = 0; n <= normal.size(); ++n) {
        Args got = platform::parse_procargs2(std::string_view(normal).substr(0, n));
        ASSERT_LE(got.size(), full.size()) << n;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(full[i].compare(0, got[i].size(), got[i]), 0) << n;
            if (i + 1 < got.size()) {
                EXPECT_EQ(got[i], full[i]) << n;
            }
        }
    }
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPartOnce) {
    const std::string r = "\xef\xbf\xbd";
    struct Case {
        std::string in, out;
    };
    // One replacement stands for the longest start that could still have become a character. E2 82
    // before x is such a start and gives one; in E0 80 AF the 80 cannot follow E0, so the three
    // bytes fail separately.
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"a\xff" "b", "a" + r + "b"},
        {"\xe2\x82" "x", r + "x"},                  // a three-byte sequence cut short: one
        {"\xf0\x9f\x98", r},                        // a four-byte one cut at the end
        {"\xe0\x80\xaf", r + r + r},                // overlong: the second byte is not allowed
        {"\xed\xa0\x80", r + r + r},                // a surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},        // above U+10FFFF
        {"\xc0\xaf", r + r},
        {"\x80\x80", r + r},                        // lone continuation bytes
        {"\xf0\x9f\x98\xa9\xf0\x9f", "\xf0\x9f\x98\xa9" + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::to_utf8_lossy(c.in), c.out) << c.in;
        EXPECT_TRUE(util::is_valid_utf8(util::to_utf8_lossy(c.in)));
    }
}

TEST(FindLastByte, FindsTheLastOrNone) {
    // The newlines are at offsets 1 and 4. A length of 4 covers offsets 0 to 3 and so finds the
    // first; a length of 1 sees only the a. With length 0 nothing matches, although the first byte
    // is the one sought.
    const std::string text = "a\nbb\nccc";
    EXPECT_EQ(platform::find_last_byte(text.data(), '\n', text.size()), text.data() + 4);
    EXPECT_EQ(platform::find_last_byte(text.data(), '\n', 4), text.data() + 1);
    EXPECT_EQ(platform::find_last_byte(text.data(), '\n', 1), nullptr);
    EXPECT_EQ(platform::find_last_byte(text.data(), 'a', 0), nullptr);
}

TEST(RepoEvents, LostEventsBreakTheWatchAndOnlyTheStatePartsOfGitCount) {
    using platform::RepoEventEffect;
    namespace flag = platform::fsevent_flags;
    constexpr auto None = RepoEventEffect::None, Changed = RepoEventEffect::Changed, Broken = RepoEventEffect::Broken;
    // FSEvents' per-file flags that only describe the item (ItemModified, ItemIsFile, ItemCreated).
    constexpr std::uint32_t kItem = 0x00001000 | 0x00010000 | 0x00000100;
    struct Case {
        const char* root;
        const char* path;
        std::uint32_t flags;
        RepoEventEffect expected;
    };
    // Loss flags outweigh the path: .git/objects/x is Broken with a drop flag, while object files
    // without one give None. Otherwise entries directly in .git or in .git/info count, and so do
    // those below refs, but deeper ones in objects, logs or hooks do not. Hence info/exclude is
    // Changed and info/sub/x is None.
    const std::vector<Case> cases = {
        {"/r", "/r/src/main.c", kItem, Changed},
        {"/r", "/r/README", 0, Changed},
        {"/r", "/r", 0, Changed},
        {"/r", "/r/", 0, Changed},
        {"/r/", "/r/a", 0, Changed},
        {"/r", "/r/.git", 0, Changed},
        {"/r", "/r/.git/HEAD", kItem, Changed},
        {"/r", "/r/.git/index", kItem, Changed},
        {"/r", "/r/.git/index.lock", kItem, Changed},
        {"/r", "/r/.git/packed-refs", kItem, Changed},
        {"/r", "/r/.git/objects", 0, Changed},  // the directory itself, at the top of .git
        {"/r", "/r/.git/refs/heads/main", kItem, Changed},
        {"/r", "/r/.git/refs/remotes/origin/main", kItem, Changed},
        {"/r", "/r/.git/info/exclude", kItem, Changed},
        {"/r", "/r/.git/objects/ab/cdef0123", kItem, None},
        {"/r", "/r/.git/objects/pack/pack-1.idx", kItem, None},
        {"/r", "/r/.git/logs/HEAD", kItem, None},
        {"/r", "/r/.git/logs/refs/heads/main", kItem, None},
        {"/r", "/r/.git/hooks/pre-commit", kItem, None},
        {"/r", "/r/.git/info/sub/x", kItem, None},
        {"/r", "/r/.github/workflows/ci.yml", kItem, Changed},  // a name that only starts like .git
        {"/r", "/r/.gitignore", kItem, Changed},
        {"/r", "/r/sub/.git/objects/ab/cd", kItem, Changed},  // a nested repository is working tree
        {"/r", "/rx/file", 0, Changed},                       // outside the root: read to be safe
        {"/r", "/elsewhere", 0, Changed},
        {"/", "/.git/objects/ab/cd", 0, None},
        {"/", "/a", 0, Changed},
        {"/r", "/r/a", flag::kMustScanSubDirs, Broken},
        {"/r", "/r/.git/objects/x", flag::kMustScanSubDirs | flag::kUserDropped, Broken},
        {"/r", "/r/.git/objects/x", flag::kMustScanSubDirs | flag::kKernelDropped, Broken},
        {"/r", "/r", flag::kRootChanged, Broken},
        {"/r", "/", flag::kUserDropped, Broken},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::repo_event_effect(c.root, c.path, c.flags), c.expected)
            << c.root << " " << c.path << " " << c.flags;
}

// The table above against this system's own watch: a file written at each place counts as a change
// exactly when the event mapping says so.
TEST(RepoEvents, AgreeWithWhatThisSystemsWatchCounts) {
    const std::vector<std::string> places = {
        "a.txt",         "src/b.c",           ".git/HEAD",        ".git/FETCH_HEAD",       ".git/refs/heads/x",
        ".git/info/exclude", ".git/info/sub/x", ".git/objects/ab/c", ".git/logs/refs/heads/x", ".git/hooks/h",
    };
    for (const auto& place : places) {
        // A new directory and watch for each place keep one write's events from being counted for
        // the next.
        support::TempDir tmp;
        const auto root = tmp.path() / "repo";
        const auto file = root / place;
        // The directories exist before the watch opens, so making them is not taken for the change
        // under test.
        for (const char* dir : {"src", ".git/refs/heads", ".git/info/sub", ".git/objects/ab", ".git/logs/refs/heads",
                                ".git/hooks"})
            std::filesystem::create_directories(root / dir);
        auto watch = platform::watch_repo(root.string());
        if (!watch) GTEST_SKIP() << "no repository watch on this system";
        // This call also uses up the initial true, which would otherwise hide whether the write
        // below was noticed.
        EXPECT_TRUE(watch->changed()) << "true on the first call";
        support::write_file(file, "x");
        // Flags of 0 leave the decision to the path alone.
        bool expected = platform::repo_event_effect(root.string(), file.string(), 0) ==
                        platform::RepoEventEffect::Changed;
        // inotify queues the event before write() returns; elsewhere it may come a little later.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(expected ? 3 : 0);
        bool seen = watch->changed();
        while (!seen && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            seen = watch->changed();
        }
        EXPECT_EQ(seen, expected) << place;
        EXPECT_FALSE(watch->broken()) << place;
    }
}

// A write whose notification was lost to a full queue is still reported: after an overflow every
// watched file is, so that the live tail reads each again from where it was. Then only what is
// written counts again.
TEST(FileWatch, AWriteLostToAnOverflowedQueueIsStillReported) {
    support::TempDir tmp;
    for (const char* name : {"log", "busy-a", "busy-b"}) support::write_file(tmp.path() / name, "");
    auto watch = platform::open_file_watch();
    if (!watch) GTEST_SKIP() << "no file notifications";
    // add() returns the number by which wait() later reports the file; a negative one means it is
    // not watched.
    int log = watch->add((tmp.path() / "log").string());
    int busy_a = watch->add((tmp.path() / "busy-a").string());
    int busy_b = watch->add((tmp.path() / "busy-b").string());
    ASSERT_GE(log, 0);
    if (!support::overflow_notify_queue(tmp.path() / "busy-a", tmp.path() / "busy-b")) GTEST_SKIP() << "no queue to fill";
    {
        // The block closes the stream, which flushes the line to the file before wait() is called.
        // Nothing may read the watch between the overflow and this write, or the queue would have
        // room again.
        std::ofstream appended(tmp.path() / "log", std::ios::app);
        appended << "{\"line\":1}\n";  // its notification has no room left
    }
    auto reported = watch->wait(std::chrono::seconds(5));
    // Only the set of reported files matters, so both lists are sorted before they are compared.
    std::sort(reported.begin(), reported.end());
    std::vector<int> everything = {log, busy_a, busy_b};
    std::sort(everything.begin(), everything.end());
    EXPECT_EQ(reported, everything);

    {
        std::ofstream appended(tmp.path() / "log", std::ios::app);
        appended << "{\"line\":2}\n";
    }
    // Getting log alone shows that the overflow was reported once and left nothing behind for the
    // busy files.
    EXPECT_EQ(watch->wait(std::chrono::seconds(5)), std::vector<int>{log});
}

// The repository watch shares the reader: lost events leave it broken, so the repository is read
// in full until a new watch replaces it.
TEST(RepoWatch, LostEventsBreakTheWatch) {
    support::TempDir tmp;
    const auto root = tmp.path() / "repo";
    std::filesystem::create_directories(root / ".git" / "refs");
    for (const char* name : {"a", "b"}) support::write_file(root / name, "");
    auto watch = platform::watch_repo(root.string());
    if (!watch) GTEST_SKIP() << "no repository watch on this system";
    // Takes the initial true before the queue is filled, so that the next one comes from the lost
    // events.
    EXPECT_TRUE(watch->changed());
    if (!support::overflow_notify_queue(root / "a", root / "b")) GTEST_SKIP() << "no queue to fill";
    EXPECT_TRUE(watch->changed());
    EXPECT_TRUE(watch->broken());
    // Nothing was written since the previous call, so this true can only come from the broken
    // state.
    EXPECT_TRUE(watch->changed()) << "stays changed once broken";
}

// Restores PATH when a case has changed it.
class SavedPath {
public:
    // The value is copied because a later setenv may invalidate the pointer getenv returned. An
    // unset PATH leaves saved_ empty, which is different from a PATH set to an empty string.
    SavedPath() {
        if (const char* p = std::getenv("PATH")) saved_ = p;
    }
    // Runs on an early return from a failed ASSERT as well, so later tests find PATH as it was.
    ~SavedPath() {
        if (saved_) ::setenv("PATH", saved_->c_str(), 1);
        else ::unsetenv("PATH");
    }

private:
    std::optional<std::string> saved_;
};

TEST(SystemProgram, FoundInTheSystemPathWhenPathLacksIt) {
    SavedPath saved;
    ::setenv("PATH", "/nonexistent", 1);
    // The plain lookup must fail here, otherwise the success below would not prove that the system
    // path was searched.
    EXPECT_FALSE(platform::resolve_program("sh"));
    auto sh = platform::resolve_system_program("sh");
    ASSERT_TRUE(sh) << sh.error().message;
    // Only the ending is compared, since the directory that holds sh differs between systems.
    EXPECT_EQ(sh->substr(sh->size() - 3), "/sh");

    ::unsetenv("PATH");
    EXPECT_TRUE(platform::resolve_system_program("sh"));
    auto missing = platform::resolve_system_program("no-such-program-anywhere");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    // A name containing a slash is handed back as it stands instead of being searched for.
    EXPECT_EQ(*platform::resolve_system_program("./relative"), "./relative");
}

TEST(OpenFiles, SoftLimitRaisedTowardsTheHardOne) {
    // Limits are read before and after so that the returned number is checked against what the
    // kernel reports, not against itself.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    std::uint64_t now = platform::raise_open_file_limit();
    struct rlimit after {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    // RLIM_INFINITY need not equal UINT64_MAX on every system, so the unlimited case is mapped
    // explicitly.
    EXPECT_EQ(now, after.rlim_cur == RLIM_INFINITY ? UINT64_MAX : std::uint64_t(after.rlim_cur));
    EXPECT_GE(after.rlim_cur, before.rlim_cur) << "never lowered";
    EXPECT_EQ(after.rlim_max, before.rlim_max);
    // The smaller of the hard limit and the ceiling must be reached: a hard limit of 4096 under a
    // ceiling of 10240 would require at least 4096. With an unlimited hard limit only the checks
    // above apply.
    if (before.rlim_max != RLIM_INFINITY) {
        EXPECT_GE(after.rlim_cur, std::min<rlim_t>(before.rlim_max, platform::open_files_ceiling()));
    }
}

}  // namespace
