#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <utility>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/fd.hpp"
#include "platform/listening_sockets.hpp"
#include "platform/process_table.hpp"
#include "process_watcher.hpp"
#include "support/background_process.hpp"
#include "support/daemon.hpp"
#include "util/unique_fd.hpp"

extern char** environ;  // macOS declares it nowhere

namespace {

using models::AgentType;
using process_watcher::detect_agent;
using process_watcher::parse_lsof_output;
using process_watcher::PortMap;

TEST(DetectAgent, TheProgramThatRunsNotWordsInItsArguments) {
    struct Case {
        const char* name;
        std::vector<std::string> cmd;
        std::optional<AgentType> expected;
    } cases[] = {
        {"claude", {}, AgentType::Claude},
        {"claude", {"claude", "--resume"}, AgentType::Claude},
        {"CLAUDE-helper", {}, AgentType::Claude},
        // exec -a: the first argument names the program.
        {"sleep", {"claude", "61"}, AgentType::Claude},
        {"2.1.3", {"/home/dev/.local/bin/claude", "-p", "hi"}, AgentType::Claude},
        // An interpreter is known by the script it runs.
        {"node", {"node", "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js"}, AgentType::Claude},
        {"node", {"/usr/bin/node", "--max-old-space-size=4096", "/opt/claude/cli.js", "--resume"}, AgentType::Claude},
        {"node", {"node", "-r", "/opt/claude-tracer.js", "server.js"}, AgentType::Node},
        {"node", {"node", "/usr/lib/node_modules/@openai/codex/bin/codex.js"}, AgentType::Codex},
        {"bun", {"bun", "run", "/opt/opencode/index.ts"}, AgentType::Opencode},
        {"python3", {"python3", "-m", "codex_helper"}, AgentType::Codex},
        {"codex", {"codex", "--model", "claude"}, AgentType::Codex},
        // Words in arguments are not the program.
        {"bash", {"/bin/bash", "-c", "-l", "source /home/dev/.claude/shell-snapshots/snapshot-bash.sh && eval 'ls'"},
         std::nullopt},
        {"bash", {"bash", "-c", "claude -p hi"}, std::nullopt},
        {"tmux: server", {"tmux", "new-session", "-s", "claude", "claude"}, std::nullopt},
        {"bash", {"bash", "-c", "OpenCode serve"}, std::nullopt},
        {"node", {"node", "server.js", "--name", "claude"}, AgentType::Node},
        {"node", {"node", "-e", "require('/opt/claude/cli.js')"}, AgentType::Node},
        {"python3", {"python3", "-c", "import claude"}, AgentType::Python},
        {"python3", {"python3", "serve.py", "--agent", "codex"}, AgentType::Python},
        {"sshd", {"sshd: dev@pts/0"}, std::nullopt},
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
        {"bash", {"/opt/\xC3\x89" "DIT/CLAUDE", "x"}, AgentType::Claude},
        {"sh", {"sh", "-c", "\xC3\x89 CARGO RUN"}, AgentType::Cargo},
        {"NODE\xC3\x89", {}, AgentType::Node},
        {"\xC3\x87LAUDE", {}, std::nullopt},
        {"", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string cmd;
        for (const auto& a : c.cmd) cmd += "[" + a + "]";
        EXPECT_EQ(detect_agent(c.name, c.cmd), c.expected) << c.name << " " << cmd;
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

    process_watcher::PortMapSchedule schedule(script.string(), std::chrono::minutes(5), process_watcher::PortSource::Lsof);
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

    process_watcher::PortMapSchedule aging(script.string(), std::chrono::milliseconds(100), process_watcher::PortSource::Lsof);
    aging.ports(processes);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    aging.ports(processes);
    EXPECT_EQ(aging.runs(), 2u) << "an old map";

    // Without lsof the map stays empty.
    process_watcher::PortMapSchedule missing((dir.path() / "missing").string(), std::chrono::minutes(5),
                                             process_watcher::PortSource::Lsof);
    EXPECT_TRUE(missing.ports(processes).empty());
}

// The scene of tests/unit/fixtures/listeners.py: processes holding listening sockets in every way a
// port listing must tell apart, moved on a stage at a time.
class Scene {
public:
    Scene() {
        int in[2], out[2];
        if (platform::open_pipe(in) != 0) return;
        if (platform::open_pipe(out) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        util::UniqueFd child_in(in[0]), child_out(out[1]);
        to_ = util::UniqueFd(in[1]);
        from_ = util::UniqueFd(out[0]);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, child_in.get(), 0);
        ::posix_spawn_file_actions_adddup2(&actions, child_out.get(), 1);
        std::string script = std::string(MOSSWELL_SOURCE_DIR) + "/tests/unit/fixtures/listeners.py";
        std::string program = "python3";
        char* argv[] = {program.data(), script.data(), nullptr};
        if (::posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ) != 0) pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
    }
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;
    ~Scene() {
        to_.reset();  // the end of input ends the scene
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }

    // The living processes of the next stage; empty when the scene broke off.
    std::vector<std::uint32_t> next() {
        if (std::exchange(started_, true) && ::write(to_.get(), "\n", 1) != 1) return {};
        std::string line;
        char c;
        while (::read(from_.get(), &c, 1) == 1 && c != '\n') line += c;
        std::istringstream words(line);
        std::string word;
        int stage = 0;
        std::vector<std::uint32_t> pids;
        if (!(words >> word >> stage) || word != "stage") return {};
        for (std::uint32_t pid; words >> pid;) pids.push_back(pid);
        return pids;
    }

private:
    util::UniqueFd to_, from_;
    pid_t pid_ = -1;
    bool started_ = false;
};

PortMap only(const PortMap& map, const std::vector<std::uint32_t>& pids) {
    PortMap out;
    for (auto pid : pids)
        if (auto it = map.find(pid); it != map.end()) out.emplace(pid, it->second);
    return out;
}

PortMap read_ports(platform::ListeningPorts& reader, const std::vector<std::uint32_t>& pids) {
    auto read = reader.read(pids);
    EXPECT_TRUE(read) << read.error().describe();
    PortMap map;
    if (read)
        for (const auto& d : *read) map[d.pid].push_back(d.port);
    return map;
}

// The in-process listing against the real lsof at each stage of the scene: IPv4, IPv6 and
// dual-stack listeners, wildcard and loopback, a socket shared after a fork, one handed over a Unix
// socket, one under several descriptors, a listener closing, processes exiting. Both a fresh reader
// and one kept across the stages, as the monitor keeps it, must give lsof's answer.
TEST(ListeningPorts, GiveWhatLsofLists) {
    if (!platform::resolve_system_program("lsof")) GTEST_SKIP() << "no lsof on this machine";
    Scene scene;
    auto kept = platform::make_listening_ports();
    // What lsof lists for the scene at each stage, so that an lsof gone blind fails too.
    const std::size_t listed[] = {12, 11, 8};
    for (int stage = 0; stage < 3; ++stage) {
        auto pids = scene.next();
        ASSERT_FALSE(pids.empty()) << "the scene broke off before stage " << stage;
        PortMap want = only(process_watcher::get_port_map(), pids);
        std::size_t n = 0;
        for (const auto& [pid, ports] : want) n += ports.size();
        EXPECT_EQ(n, listed[stage]) << "stage " << stage;
        auto fresh = platform::make_listening_ports();
        EXPECT_EQ(read_ports(*fresh, pids), want) << "stage " << stage << ", a fresh reader";
        EXPECT_EQ(read_ports(*kept, pids), want) << "stage " << stage << ", a reader kept since stage 0";
    }
}

// The monitor reads the ports in-process; lsof is not run while that works.
TEST(PortMapSchedule, ReadsInProcessWithoutLsof) {
    Listening socket(AF_INET);
    ASSERT_TRUE(socket.ok());
    process_watcher::PortMapSchedule schedule("no-such-lsof-anywhere");
    std::vector<platform::ProcessInfo> processes(1);
    processes[0].pid = static_cast<std::uint32_t>(::getpid());
    const auto& map = schedule.ports(processes);
    ASSERT_TRUE(map.contains(processes[0].pid));
    EXPECT_EQ(map.at(processes[0].pid).size(), 1u);
    EXPECT_EQ(schedule.runs(), 0u);
}

// A process that appears while the listening sockets stay the same is looked through only when its
// parent may have handed it one: a child forked by a listener is listed with the inherited port,
// and so is one whose parent let go of the socket just before the parent was looked at.
TEST(PortMapSchedule, NewProcessesInheritTheirParentsListeners) {
    support::TempDir dir;
    auto port_file = dir.path() / "port";
    auto child_file = dir.path() / "child";
    std::string script =
        "import os, socket, time\n"
        "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
        "open('port.tmp', 'w').write(str(s.getsockname()[1])); os.rename('port.tmp', 'port')\n"
        "while not os.path.exists('go'): time.sleep(0.02)\n"
        "pid = os.fork()\n"
        "if pid == 0: time.sleep(60); os._exit(0)\n"
        "open('child.tmp', 'w').write(str(pid)); os.rename('child.tmp', 'child')\n"
        "time.sleep(60)\n";
    support::BackgroundProcess parent("python3", {"python3", "-c", script}, dir.path());
    ASSERT_TRUE(support::wait_until([&] { return std::filesystem::exists(port_file); }));
    auto port = static_cast<std::uint16_t>(std::stoi(support::read_file(port_file)));
    auto table = platform::make_process_table();
    process_watcher::PortMapSchedule schedule("no-such-lsof-anywhere");
    auto ports_of = [&](pid_t pid) {
        table->refresh();
        const auto& map = schedule.ports(table->processes());
        auto it = map.find(static_cast<std::uint32_t>(pid));
        return it == map.end() ? std::vector<std::uint16_t>{} : it->second;
    };
    EXPECT_EQ(ports_of(parent.pid()), std::vector<std::uint16_t>{port});
    ports_of(parent.pid());  // a cycle with nothing new: the reader is warm

    // Inherited: the listening set does not change.
    support::write_file(dir.path() / "go", "");
    ASSERT_TRUE(support::wait_until([&] { return std::filesystem::exists(child_file); }));
    auto child = static_cast<pid_t>(std::stoi(support::read_file(child_file)));
    EXPECT_EQ(ports_of(child), std::vector<std::uint16_t>{port});
    EXPECT_EQ(ports_of(parent.pid()), std::vector<std::uint16_t>{port});
    ::kill(child, SIGKILL);

    // This test opens a listener, forks a child with it and closes its own, all between the table's
    // refresh and the read: the read sees this process holding nothing, and the child comes later.
    table->refresh();
    auto server = support::BackgroundProcess::listener({"127.0.0.1"});
    schedule.ports(table->processes());
    EXPECT_EQ(ports_of(server.pid()), std::vector<std::uint16_t>{server.port()});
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

// A known process costs no reads, yet a rename long after it started (an exec, a title) is still
// seen within a sweep of refreshes, and the table tells a refresh that changed nothing.
TEST(ProcessTable, SeesALateRenameAndTellsWhatChanged) {
    support::TempDir dir;
    std::string script = "while [ ! -e go ]; do sleep 0.02; done; exec sleep 60";
    support::BackgroundProcess late("sh", {"sh", "-c", script}, dir.path());
    auto table = platform::make_process_table();
    ASSERT_TRUE(table->refresh());
    // Well past the first looks at a new process. Other programs on the machine may start
    // processes meanwhile: wait for a quiet spell.
    for (int i = 0; i < 5; ++i) table->refresh();
    ASSERT_TRUE(support::wait_until([&] { return !table->refresh(); }));
    ASSERT_NE(find(*table, late.pid()), nullptr);
    EXPECT_EQ(find(*table, late.pid())->name, "sh");

    support::write_file(dir.path() / "go", "");
    ASSERT_TRUE(support::wait_until([&] {
        auto fresh = platform::make_process_table();
        fresh->refresh();
        const auto* p = find(*fresh, late.pid());
        return p && p->name == "sleep";
    }));
    bool told = false;
    for (int i = 0; i < 40 && find(*table, late.pid())->name != "sleep"; ++i) told = table->refresh() || told;
    EXPECT_EQ(find(*table, late.pid())->name, "sleep");
    EXPECT_TRUE(told) << "a rename is a change";
    EXPECT_EQ(find(*table, late.pid())->cmd, (std::vector<std::string>{"sh", "-c", script}));

    // A new process and an exited one are changes.
    support::BackgroundProcess newcomer("sleep", {"sleep", "60"}, dir.path());
    EXPECT_TRUE(table->refresh());
    EXPECT_NE(find(*table, newcomer.pid()), nullptr);
    pid_t gone = newcomer.pid();
    newcomer.stop();
    EXPECT_TRUE(table->refresh());
    EXPECT_EQ(find(*table, gone), nullptr);
}

// The monitor builds a list only when something changed, and the list it builds is what a monitor
// starting afresh would build.
TEST(ProcessMonitor, BuildsOnlyOnChangeAndAgreesWithAFreshStart) {
    support::TempDir dir;
    process_watcher::Monitor monitor(platform::make_process_table());
    auto first = monitor.cycle({});
    ASSERT_TRUE(first.has_value());
    std::vector<models::ProcessSnapshot> last = *first;
    ASSERT_TRUE(support::wait_until([&] {
        auto next = monitor.cycle(last);
        if (next) last = std::move(*next);
        return !next;
    }));

    support::BackgroundProcess agent("bash", {"bash", "-c", "exec -a claude sleep 60"}, dir.path());
    ASSERT_TRUE(support::wait_until([&] {
        auto fresh = platform::make_process_table();
        fresh->refresh();
        const auto* p = find(*fresh, agent.pid());
        return p && p->name == "sleep";
    }));
    std::optional<std::vector<models::ProcessSnapshot>> next;
    ASSERT_TRUE(support::wait_until([&] {
        if (auto built = monitor.cycle(last)) next = last = std::move(*built);
        return std::any_of(last.begin(), last.end(), [&](const auto& s) {
            return s.pid == static_cast<std::uint32_t>(agent.pid()) && s.name == "sleep";
        });
    }));
    ASSERT_TRUE(next.has_value());
    auto it = std::find_if(last.begin(), last.end(), [&](const auto& s) { return s.pid == static_cast<std::uint32_t>(agent.pid()); });
    EXPECT_EQ(it->agent_type, AgentType::Claude);
    EXPECT_EQ(it->cwd, dir.path().string());
    EXPECT_TRUE(std::is_sorted(last.begin(), last.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; }));

    // Every kept agent kind is the one detect_agent gives.
    for (const auto& s : last) EXPECT_EQ(s.agent_type, detect_agent(s.name, s.cmd)) << s.pid;
}

}  // namespace
