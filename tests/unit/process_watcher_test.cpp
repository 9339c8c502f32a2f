#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/process_table.hpp"
#include "process_watcher.hpp"
#include "support/background_process.hpp"
#include "support/daemon.hpp"
#include "util/unique_fd.hpp"

namespace {

using models::AgentType;
using process_watcher::detect_agent;
using process_watcher::parse_lsof_output;
using process_watcher::PortMap;

TEST(DetectAgent, NameAndCommandLineRulesInOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> cmd;
        std::optional<AgentType> expected;
    } cases[] = {
        {"claude", {}, AgentType::Claude},
        {"node", {"node", "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js"}, AgentType::Claude},
        {"python3", {"python3", "-m", "codex_helper"}, AgentType::Codex},
        {"bash", {"bash", "-c", "OpenCode serve"}, AgentType::Opencode},
        {"CLAUDE-helper", {}, AgentType::Claude},
        // The Claude test comes before the Codex test.
        {"codex", {"codex", "--model", "claude"}, AgentType::Claude},
        {"sun", {}, AgentType::Sun},
        {"Sun", {}, AgentType::Sun},
        {"sunrise", {}, std::nullopt},
        {"bash", {"sun"}, std::nullopt},
        {"Node", {}, AgentType::Node},
        {"nodemon", {"nodemon", "server.js"}, AgentType::Node},
        {"bash", {"node", "server.js"}, std::nullopt},  // node looks at the name only
        {"python3.11", {}, AgentType::Python},
        {"cargo", {"cargo", "build"}, AgentType::Cargo},
        {"sh", {"sh", "-c", "cargo run --release"}, AgentType::Cargo},
        {"sh", {"sh", "-c", "CARGO RUN"}, AgentType::Cargo},
        {"cargo-watch", {"cargo-watch", "-x", "test"}, std::nullopt},
        {"sh", {"cargo", "run"}, AgentType::Cargo},  // arguments are joined with one space
        {"sh", {"cargo", " run"}, std::nullopt},
        // Non-ASCII text takes the full Unicode lower-casing path.
        {"bash", {"\xC3\x89" "DIT", "CLAUDE"}, AgentType::Claude},
        {"NODE\xC3\x89", {}, AgentType::Node},
        {"\xC3\x87LAUDE", {}, std::nullopt},
        {"", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detect_agent(c.name, c.cmd), c.expected) << c.name;
    }
}

TEST(LsofOutput, PortsByPidInOrderWithDuplicates) {
    const char* text =
        "COMMAND     PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
        "node      4242 dev   21u  IPv4 0x1234      0t0  TCP 127.0.0.1:3000 (LISTEN)\n"
        "node      4242 dev   22u  IPv6 0x1235      0t0  TCP [::1]:3000 (LISTEN)\n"
        "node      4242 dev   23u  IPv6 0x1236      0t0  TCP [fe80::1%lo0]:8080 (LISTEN)\r\n"
        "rapportd   511 dev    4u  IPv4 0x2000      0t0  TCP *:49152 (LISTEN)\n"
        "postgres   700 dev    7u  IPv4 0x3000      0t0  TCP *:* (LISTEN)\n"
        "short      800 dev    7u  IPv4 0x3000      0t0  TCP\n"
        "badpid     x12 dev    7u  IPv4 0x3000      0t0  TCP *:5432 (LISTEN)\n"
        "bigport    900 dev    7u  IPv4 0x3000      0t0  TCP *:70000 (LISTEN)\n"
        "noport     901 dev    7u  IPv4 0x3000      0t0  TCP 5000 (LISTEN)\n"
        "\tsshd\t 99  root 3u IPv4 0x1 0t0 TCP *:22\n"
        "\n";
    PortMap expected = {
        {4242, {3000, 3000, 8080}},
        {511, {49152}},
        {901, {5000}},
        {99, {22}},
    };
    EXPECT_EQ(parse_lsof_output(text), expected);
}

TEST(LsofOutput, HeaderOnlyBrokenBytesAndEmptyInput) {
    EXPECT_TRUE(parse_lsof_output("").empty());
    // The header is skipped even when it looks like data.
    EXPECT_TRUE(parse_lsof_output("node 1 u 3u IPv4 0 0t0 TCP *:80 (LISTEN)\n").empty());
    // Invalid UTF-8 in a command name does not spoil the line.
    PortMap expected = {{12, {631}}};
    EXPECT_EQ(parse_lsof_output("H\ncups\xff\xfe 12 root 7u IPv4 0 0t0 TCP 127.0.0.1:631 (LISTEN)"), expected);
}

TEST(PortMap, RunsTheProgramWithTheListingArguments) {
    support::TempDir dir;
    auto script = dir.path() / "fake-lsof";
    auto args = dir.path() / "args";
    support::write_file(script,
                        "#!/bin/sh\n"
                        "printf '%s\\n' \"$@\" > '" + args.string() + "'\n"
                        "echo HEADER\n"
                        "echo 'srv 77 me 5u IPv4 0 0t0 TCP *:9000 (LISTEN)'\n"
                        "echo noise >&2\n"
                        "exit 3\n");
    ::chmod(script.c_str(), 0755);
    PortMap expected = {{77, {9000}}};
    EXPECT_EQ(process_watcher::get_port_map(script.string()), expected);
    EXPECT_EQ(support::read_file(args), "-iTCP\n-sTCP:LISTEN\n-n\n-P\n");
    EXPECT_TRUE(process_watcher::get_port_map((dir.path() / "missing").string()).empty());
    EXPECT_TRUE(process_watcher::get_port_map("no-such-lsof-anywhere").empty());
}

// A TCP socket listening on a free loopback port, closed when it goes.
class Listening {
public:
    explicit Listening(int family) : fd_(::socket(family, SOCK_STREAM, 0)) {
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (family == AF_INET6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
            sa->sin6_family = AF_INET6;
            sa->sin6_addr = in6addr_loopback;
            len = sizeof *sa;
        } else {
            auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
            sa->sin_family = AF_INET;
            sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *sa;
        }
        ok_ = fd_.valid() && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
              ::listen(fd_.get(), 4) == 0;
    }
    bool ok() const { return ok_; }

private:
    util::UniqueFd fd_;
    bool ok_ = false;
};

TEST(PortMapSchedule, RunsLsofOnlyWhenSocketsOrProcessesChangeOrTheMapIsOld) {
    support::TempDir dir;
    auto script = dir.path() / "fake-lsof";
    support::write_file(script, "#!/bin/sh\necho HEADER\necho 'srv 77 me 5u IPv4 0 0t0 TCP *:9000 (LISTEN)'\n");
    ::chmod(script.c_str(), 0755);
    const PortMap expected = {{77, {9000}}};
    std::vector<platform::ProcessInfo> processes(2);
    processes[0].pid = 77;
    processes[1].pid = 5;

    process_watcher::PortMapSchedule schedule(script.string());
    EXPECT_EQ(schedule.ports(processes), expected);
    EXPECT_EQ(schedule.runs(), 1u);
    // Other programs on the machine may open or close sockets meanwhile: wait for a quiet spell.
    // The same processes in another order are the same set.
    ASSERT_TRUE(support::wait_until([&] {
        std::swap(processes[0], processes[1]);
        auto before = schedule.runs();
        return schedule.ports(processes) == expected && schedule.runs() == before;
    }));

    std::uint64_t before;
    for (int family : {AF_INET, AF_INET6}) {
        {
            before = schedule.runs();
            Listening socket(family);
            if (family == AF_INET6 && !socket.ok()) continue;  // IPv6 off on this machine
            ASSERT_TRUE(socket.ok());
            EXPECT_EQ(schedule.ports(processes), expected);
            EXPECT_EQ(schedule.runs(), before + 1) << "a new listening socket, family " << family;
            before = schedule.runs();
        }
        schedule.ports(processes);
        EXPECT_EQ(schedule.runs(), before + 1) << "a closed listening socket, family " << family;
    }

    before = schedule.runs();
    processes.push_back({});
    processes.back().pid = 12345;
    schedule.ports(processes);
    EXPECT_EQ(schedule.runs(), before + 1) << "a new process";
    before = schedule.runs();
    processes.erase(processes.begin());
    schedule.ports(processes);
    EXPECT_EQ(schedule.runs(), before + 1) << "an exited process";

    process_watcher::PortMapSchedule aging(script.string(), std::chrono::milliseconds(100));
    aging.ports(processes);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    aging.ports(processes);
    EXPECT_EQ(aging.runs(), 2u) << "an old map";

    // Without lsof the map stays empty.
    process_watcher::PortMapSchedule missing((dir.path() / "missing").string());
    EXPECT_TRUE(missing.ports(processes).empty());
}

const platform::ProcessInfo* find(const platform::ProcessTable& table, pid_t pid) {
    const auto& list = table.processes();
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.pid == static_cast<std::uint32_t>(pid); });
    return it == list.end() ? nullptr : &*it;
}

TEST(ProcessTable, KeepsFirstDirectoryDropsExitedAndAddsNew) {
    support::TempDir dir;
    auto first = dir.path() / "first";
    auto second = dir.path() / "second";
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);
    // Waits for "go", then changes directory and says so.
    std::string script = "while [ ! -e ../go ]; do sleep 0.02; done; cd ../second && touch ../moved; exec sleep 60";
    support::BackgroundProcess mover("sh", {"sh", "-c", script, "arg with space"}, first);

    auto table = platform::make_process_table();
    table->refresh();
    const auto* seen = find(*table, mover.pid());
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->cwd, first.string());
    EXPECT_EQ(seen->cmd, (std::vector<std::string>{"sh", "-c", script, "arg with space"}));

    support::write_file(dir.path() / "go", "");
    ASSERT_TRUE(support::wait_until([&] { return std::filesystem::exists(dir.path() / "moved"); }));
    ASSERT_TRUE(support::wait_until([&] {
        auto fresh = platform::make_process_table();
        fresh->refresh();
        const auto* p = find(*fresh, mover.pid());
        return p && p->name == "sleep";
    }));
    table->refresh();
    seen = find(*table, mover.pid());
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->name, "sleep");  // the name follows exec
    EXPECT_EQ(seen->cwd, first.string());
    EXPECT_EQ(seen->cmd[0], "sh");

    auto fresh = platform::make_process_table();
    fresh->refresh();
    ASSERT_NE(find(*fresh, mover.pid()), nullptr);
    EXPECT_EQ(find(*fresh, mover.pid())->cwd, second.string());

    pid_t old_pid = mover.pid();
    mover.stop();
    support::BackgroundProcess newcomer("sleep", {"sleep", "60"}, second);
    table->refresh();
    EXPECT_EQ(find(*table, old_pid), nullptr);
    ASSERT_NE(find(*table, newcomer.pid()), nullptr);
    EXPECT_EQ(find(*table, newcomer.pid())->cwd, second.string());
    EXPECT_NE(find(*table, ::getpid()), nullptr);
}

}  // namespace
