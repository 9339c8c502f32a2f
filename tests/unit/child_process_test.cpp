#include <cerrno>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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
        auto owned = platform::spawn_owned({c.program, c.args, std::nullopt, true, {}, std::nullopt});
        ASSERT_FALSE(owned) << c.program;
        EXPECT_EQ(owned.error().message, c.error) << c.program;
        auto detached = platform::spawn_detached({c.program, c.args, std::nullopt, true, {}, std::nullopt});
        ASSERT_FALSE(detached) << c.program;
        EXPECT_EQ(detached.error().message, c.error) << c.program;
    }
    // A directory that cannot be entered fails the start alike, naming the step.
    for (bool detach : {false, true}) {
        platform::ChildOptions options;
        options.argv = {"/bin/true"};
        options.cwd = (tmp.path() / "missing").string();
        options.detach = detach;
        auto started = platform::Child::start(options);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message, "No such file or directory (os error 2)");
        EXPECT_EQ(started.error().call, "chdir " + *options.cwd);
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

// The descriptors open in this process: what a start that leaks one would leave behind.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/dev/fd")) ++n;
    return n;
}

// Every way a child is started gives it the directory, environment and standard input asked
// for: the waited child, the owned one the caller reaps, the detached one.
TEST(ChildProcess, EveryStartHonoursDirectoryEnvironmentAndInput) {
    support::TempDir tmp;
    auto dir = tmp.path() / "work dir";
    std::filesystem::create_directories(dir);
    // Bytes a C string would cut, more than a pipe holds, and a last line without its end.
    std::string input = "first line\n" + std::string(200 * 1024, 'x') + std::string("\0after\n", 7) + "last";
    const std::string script =
        "{ pwd; printf '%s|%s\\n' \"$MOSSWELL_ADDED\" \"$HOME\"; cat; } > answer.tmp && mv answer.tmp answer";
    const std::string expected = dir.string() + "\nadded value|/replaced/home\n" + input;
    enum class Way { Waited, Owned, Detached };
    for (Way way : {Way::Waited, Way::Owned, Way::Detached}) {
        std::filesystem::remove(dir / "answer");
        platform::ChildOptions options;
        options.argv = {"sh", "-c", script};  // a bare name, looked up in PATH
        options.cwd = dir.string();
        options.env = {{"MOSSWELL_ADDED", "added value"}, {"HOME", "/replaced/home"}};
        options.input = input;
        options.detach = way == Way::Detached;
        auto child = platform::Child::start(options);
        ASSERT_TRUE(child) << static_cast<int>(way) << ": " << child.error().describe();
        if (way == Way::Waited) {
            auto out = child->wait(seconds(10));
            ASSERT_TRUE(out) << out.error().describe();
            EXPECT_EQ(out->exit_status, 0);
        } else if (way == Way::Owned) {
            pid_t pid = child->release();
            int st = 0;
            ASSERT_EQ(::waitpid(pid, &st, 0), pid);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        } else {
            EXPECT_EQ(child->pid(), -1);  // nothing of it is the daemon's
            ASSERT_TRUE(support::wait_until([&] { return std::filesystem::exists(dir / "answer"); }, seconds(10)));
        }
        EXPECT_EQ(support::read_file(dir / "answer"), expected) << static_cast<int>(way);
    }
    // An empty text is an input that ends at once; none keeps the daemon's.
    platform::ChildOptions empty;
    empty.argv = {"/bin/sh", "-c", "wc -c"};
    empty.input = "";
    empty.output = platform::ChildOptions::Output::Capture;
    auto child = platform::Child::start(empty);
    ASSERT_TRUE(child);
    auto out = child->wait(seconds(10));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text.substr(out->stdout_text.find_first_not_of(' ')), "0\n");
}

// Captured output is kept up to its limit; the child is read to its end all the same, and one
// that ends is seen to end even while something it started still holds the output open.
TEST(ChildProcess, CapturedOutputIsKeptUpToItsLimit) {
    struct Case {
        std::string script;
        std::size_t limit;
        std::string kept;
        bool cut;
        int status;
    } cases[] = {
        {"printf abc", 10, "abc", false, 0},
        {"printf abcdefghij", 10, "abcdefghij", false, 0},
        {"head -c 300000 /dev/zero | tr '\\0' a; exit 4", 5, "aaaaa", true, 4},
        {"sleep 20 & echo started", 100, "started\n", false, 0},
    };
    for (const auto& c : cases) {
        platform::ChildOptions options;
        options.argv = {"/bin/sh", "-c", c.script};
        options.output = platform::ChildOptions::Output::Capture;
        options.output_limit = c.limit;
        auto started = steady_clock::now();
        auto child = platform::Child::start(options);
        ASSERT_TRUE(child) << c.script;
        pid_t group = child->pid();
        auto out = child->wait(seconds(15));
        ASSERT_TRUE(out) << c.script << ": " << out.error().describe();
        EXPECT_EQ(out->stdout_text, c.kept) << c.script;
        EXPECT_EQ(out->output_cut, c.cut) << c.script;
        EXPECT_EQ(out->exit_status, c.status) << c.script;
        EXPECT_LT(steady_clock::now() - started, seconds(10)) << c.script;
        ::kill(-group, SIGKILL);  // what it left running
    }
}

// A child gets the default signal state, whatever the thread that starts it blocks or ignores.
TEST(ChildProcess, ChildrenGetTheDefaultSignalState) {
    auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
    std::string text;
    std::thread([&] {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
        auto r = platform::run_child("/bin/sh", {"-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status"}, seconds(10));
        text = r ? r->stdout_text : r.error().describe();
    }).join();
    ::signal(SIGPIPE, old_pipe);
    EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
    // SIGPIPE is signal 13: bit 12 of the ignored set.
    auto ign = text.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << text;
    EXPECT_EQ(std::stoull(text.substr(ign + 8, 16), nullptr, 16) & (1ull << 12), 0u) << text;
}

// However a start ends (run, failed, killed at its limit, handed over, dropped unwaited), the
// daemon keeps no descriptor of it.
TEST(ChildProcess, NoStartLeavesADescriptorBehind) {
    auto before = open_descriptors();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(platform::run_child("/bin/echo", {"hi"}, seconds(10)));
        ASSERT_FALSE(platform::run_child("/nonexistent/program", {}, seconds(10)));
        ASSERT_FALSE(platform::run_child("/bin/sleep", {"10"}, milliseconds(50)));
        auto owned = platform::spawn_owned({"/bin/true", {}, std::nullopt, true, {}, std::string("input")});
        ASSERT_TRUE(owned);
        ::waitpid(*owned, nullptr, 0);
        platform::ChildOptions options;
        options.argv = {"/bin/sleep", "10"};
        options.output = platform::ChildOptions::Output::Capture;
        auto dropped = platform::Child::start(options);  // killed and reaped as it goes
        ASSERT_TRUE(dropped);
    }
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
