#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <fstream>

#include "platform/child_process.hpp"
#include "support/background_process.hpp"
#include "support/daemon.hpp"
#include "util/unique_fd.hpp"

namespace {

using namespace support;
using nlohmann::json;

// The daemon's entry for pid, or null when it has none yet.
json find_process(const Daemon& daemon, pid_t pid) {
    auto list = daemon.get("/processes").json()["processes"];
    for (const auto& p : list)
        if (p["pid"] == pid) return p;
    return nullptr;
}

// A process entry's ports in ascending order.
std::vector<int> sorted_ports(const json& entry) {
    std::vector<int> ports = entry.is_null() ? std::vector<int>() : entry["ports"].get<std::vector<int>>();
    std::sort(ports.begin(), ports.end());
    return ports;
}

// The ports the daemon listens on: its plain and its TLS listener.
std::vector<int> own_ports(const Daemon& daemon) {
    std::vector<int> ports{daemon.port(), daemon.tls_port()};
    std::sort(ports.begin(), ports.end());
    return ports;
}

// The name the system gives pid, as ps shows it (without a folder, which macOS may add).
std::string comm_of(pid_t pid) {
    auto out = platform::run_child("/bin/sh", {"-c", "ps -o comm= -p " + std::to_string(pid)}, std::chrono::seconds(10));
    if (!out) return {};
    std::string name = out->stdout_text;
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    return name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
}

TEST(Processes, NamesCommandLinesDirectoriesPortsAndAgents) {
    TempDir home;
    auto work = home.path() / "project dir";
    std::filesystem::create_directories(work);
    auto node = home.path() / "node";
    std::filesystem::copy_file("/bin/sleep", node);

    BackgroundProcess fake_node(node.string(), {"node", "60"}, work);
    BackgroundProcess renamed("bash", {"bash", "-c", "exec -a claude sleep 61"}, work);
    auto server = BackgroundProcess::listener({"127.0.0.1", "::1"});
    // The command line is read once, so let the shell finish its exec before the daemon looks.
    ASSERT_TRUE(wait_until([&] { return comm_of(renamed.pid()) == "sleep"; }));

    Daemon::Options options;
    options.env["MOSSWELL_LOG"] = "debug";
    Daemon daemon(home.path(), options);

    ASSERT_TRUE(wait_until([&] { return !find_process(daemon, server.pid()).is_null(); }));
    EXPECT_EQ(find_process(daemon, fake_node.pid()),
              json({{"pid", fake_node.pid()}, {"name", "node"}, {"cmd", {"node", "60"}}, {"cwd", work.string()},
                    {"ports", json::array()}, {"agentType", "node"}}));
    EXPECT_EQ(find_process(daemon, renamed.pid()),
              json({{"pid", renamed.pid()}, {"name", "sleep"}, {"cmd", {"claude", "61"}}, {"cwd", work.string()},
                    {"ports", json::array()}, {"agentType", "claude"}}));
    // One port bound on IPv4 and IPv6 loopback is listed twice.
    EXPECT_EQ(find_process(daemon, server.pid())["ports"], json({server.port(), server.port()}));
    // The daemon's own listening sockets (plain and TLS) are seen too.
    EXPECT_EQ(sorted_ports(find_process(daemon, daemon.pid())), own_ports(daemon));
    EXPECT_NE(daemon.stdout_text().find("DEBUG mosswell_daemon::process_watcher: Refreshed "), std::string::npos);

    // An exited process leaves the list on a later cycle.
    pid_t gone = fake_node.pid();
    fake_node.stop();
    EXPECT_TRUE(wait_until([&] { return find_process(daemon, gone).is_null(); }));
}

// lsof is not run on every cycle; a socket opened or closed by a process already listed must still
// show well before the forced run a minute later.
TEST(Processes, PortsFollowASocketOfAListedProcess) {
    TempDir home;
    Daemon daemon(home.path());
    const pid_t self = ::getpid();
    ASSERT_TRUE(wait_until([&] { return !find_process(daemon, self).is_null(); }));
    EXPECT_EQ(find_process(daemon, self)["ports"], json::array());
    auto started = std::chrono::steady_clock::now();
    {
        util::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM, 0));
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = in6addr_loopback;
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(::listen(fd.get(), 4), 0);
        socklen_t len = sizeof sa;
        ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
        const int port = ntohs(sa.sin6_port);
        EXPECT_TRUE(wait_until([&] { return find_process(daemon, self)["ports"] == json({port}); },
                               std::chrono::seconds(10)));
    }
    EXPECT_TRUE(wait_until([&] { return find_process(daemon, self)["ports"] == json::array(); },
                           std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// The ports are read in-process: an lsof that cannot be started changes nothing, and is not
// complained about. (lsof is also looked for in the system's default path, so a missing one is
// played by an lsof first on PATH that cannot be started: its interpreter does not exist.)
TEST(Processes, WithoutLsofPortsAreStillListedAndNothingIsLogged) {
    TempDir home;
    auto bin = home.path() / "bin";
    std::filesystem::create_directories(bin);
    {
        std::ofstream lsof(bin / "lsof");
        lsof << "#!/nonexistent/interpreter\n";
    }
    std::filesystem::permissions(bin / "lsof", std::filesystem::perms::owner_all);
    auto server = BackgroundProcess::listener({"127.0.0.1"});

    Daemon::Options options;
    options.env["PATH"] = bin.string();
    Daemon daemon(home.path(), options);
    ASSERT_TRUE(wait_until([&] { return !find_process(daemon, server.pid()).is_null(); }));
    EXPECT_EQ(find_process(daemon, server.pid())["ports"], json({server.port()}));
    EXPECT_EQ(sorted_ports(find_process(daemon, daemon.pid())), own_ports(daemon));
    EXPECT_EQ(daemon.stdout_text().find("process_watcher"), std::string::npos) << daemon.stdout_text();
    EXPECT_TRUE(daemon.running());
}

// An lsof that would never end is never started: the ports come at once, and nothing is killed.
TEST(Processes, AHungLsofIsNotWaitedFor) {
    TempDir home;
    auto bin = home.path() / "bin";
    std::filesystem::create_directories(bin);
    write_file(bin / "lsof", "#!/bin/sh\nsleep 40\n");
    ::chmod((bin / "lsof").c_str(), 0755);

    Daemon::Options options;
    options.env["PATH"] = bin.string() + ":/usr/bin:/bin";
    Daemon daemon(home.path(), options);
    auto server = BackgroundProcess::listener({"127.0.0.1"});
    ASSERT_TRUE(wait_until([&] { return find_process(daemon, server.pid())["ports"] == json({server.port()}); },
                           std::chrono::seconds(15)));
    EXPECT_EQ(daemon.stdout_text().find("lsof did not finish"), std::string::npos) << daemon.stdout_text();
    EXPECT_TRUE(daemon.running());
}

}  // namespace
