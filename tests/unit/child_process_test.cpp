#include <cerrno>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/child_process.hpp"
#include "support/daemon.hpp"
#include "util/unique_fd.hpp"

namespace {

using namespace std::chrono;

// Ended, or only a zombie left for init to reap (ps works where there is no /proc).
bool gone(pid_t pid) {
    auto r = platform::run_child("/bin/sh", {"-c", "ps -o stat= -p " + std::to_string(pid)}, seconds(10));
    return r && (r->stdout_text.empty() || r->stdout_text.front() == 'Z');
}

// A child past its time limit is killed with what it started, whether it keeps its output open
// or has closed it, and the caller gets an error as for a program that cannot run.
TEST(ChildProcess, AChildPastItsTimeLimitIsKilledAndReaped) {
    for (const char* script : {"sleep 30 & echo $!; wait", "echo $$; exec >&-; sleep 30"}) {
        auto started = steady_clock::now();
        std::string out;
        auto r = platform::run_child("/bin/sh", {"-c", script}, [&](std::string_view piece) { out.append(piece); },
                                 milliseconds(300));
        auto took = steady_clock::now() - started;
        ASSERT_FALSE(r) << script;
        EXPECT_EQ(r.error().message, "killed after its time limit of 300 ms");
        EXPECT_EQ(r.error().code, ETIMEDOUT);
        EXPECT_LT(took, seconds(5)) << script;
        pid_t pid = static_cast<pid_t>(std::stol(out));
        EXPECT_TRUE(support::wait_until([&] { return gone(pid); }, milliseconds(3000))) << script << " " << pid;
    }
    // Within the limit nothing changes.
    auto quick = platform::run_child("/bin/sh", {"-c", "echo hi; exit 3"}, seconds(10));
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->stdout_text, "hi\n");
    EXPECT_EQ(quick->exit_status, 3);
}

// The children the daemon waits for and the detached ones fail to start alike, with the system
// error's text.
TEST(ChildProcess, BothKindsReportWhyAProgramCouldNotStart) {
    support::TempDir tmp;
    support::write_file(tmp.path() / "plain", "#!/bin/sh\n");  // no execute permission
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {(tmp.path() / "missing").string(), {}, "No such file or directory (os error 2)"},
        {(tmp.path() / "plain").string(), {}, "Permission denied (os error 13)"},
        {"/bin/sh", {"-c", std::string("echo a\0b", 8)}, "Invalid argument (os error 22)"},
        {std::string("/bin/sh\0x", 9), {}, "Invalid argument (os error 22)"},
    };
    for (const auto& c : cases) {
        auto waited = platform::run_child(c.program, c.args, seconds(10));
        ASSERT_FALSE(waited) << c.program;
        EXPECT_EQ(waited.error().message, c.error) << c.program;
        auto detached = platform::spawn_detached({c.program, c.args, std::nullopt, true, {}, std::nullopt});
        ASSERT_FALSE(detached) << c.program;
        EXPECT_EQ(detached.error().message, c.error) << c.program;
    }
}

// A descriptor the daemon opened without close-on-exec stays out of every child.
TEST(ChildProcess, ChildrenGetNoOtherDescriptorOfTheDaemon) {
    util::UniqueFd leaky(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(leaky.valid());
    const std::string probe =
        "cat <&" + std::to_string(leaky.get()) + " 2>/dev/null && echo inherited || echo closed";
    auto waited = platform::run_child("/bin/sh", {"-c", probe}, seconds(10));
    ASSERT_TRUE(waited) << waited.error().message;
    EXPECT_EQ(waited->stdout_text, "closed\n");

    support::TempDir tmp;
    auto answer = tmp.path() / "answer";
    auto started = platform::spawn_detached({"/bin/sh", {"-c", "(" + probe + ") > " + answer.string() + ".tmp && mv "
                                                              + answer.string() + ".tmp " + answer.string()},
                                         std::nullopt, true, {}, std::nullopt});
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(support::wait_until([&] { return std::filesystem::exists(answer); }, milliseconds(5000)));
    EXPECT_EQ(support::read_file(answer), "closed\n");
}

}  // namespace
