#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "support/daemon.hpp"
#include "util/child_process.hpp"

namespace {

using namespace std::chrono;

// Ended, or only a zombie left for init to reap (ps works where there is no /proc).
bool gone(pid_t pid) {
    auto r = util::run_child("/bin/sh", {"-c", "ps -o stat= -p " + std::to_string(pid)}, seconds(10));
    return r && (r->stdout_text.empty() || r->stdout_text.front() == 'Z');
}

// A child past its time limit is killed with what it started, whether it keeps its output open
// or has closed it, and the caller gets an error as for a program that cannot run.
TEST(ChildProcess, AChildPastItsTimeLimitIsKilledAndReaped) {
    for (const char* script : {"sleep 30 & echo $!; wait", "echo $$; exec >&-; sleep 30"}) {
        auto started = steady_clock::now();
        std::string out;
        auto r = util::run_child("/bin/sh", {"-c", script}, [&](std::string_view piece) { out.append(piece); },
                                 milliseconds(300));
        auto took = steady_clock::now() - started;
        ASSERT_FALSE(r) << script;
        EXPECT_EQ(r.error().message, "timed out after 300 ms");
        EXPECT_LT(took, seconds(5)) << script;
        pid_t pid = static_cast<pid_t>(std::stol(out));
        EXPECT_TRUE(support::wait_until([&] { return gone(pid); }, milliseconds(3000))) << script << " " << pid;
    }
    // Within the limit nothing changes.
    auto quick = util::run_child("/bin/sh", {"-c", "echo hi; exit 3"}, seconds(10));
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->stdout_text, "hi\n");
    EXPECT_EQ(quick->exit_status, 3);
}

}  // namespace
