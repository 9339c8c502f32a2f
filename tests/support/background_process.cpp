/*
 * Runs child processes that live no longer than the object owning them. A child comes either from
 * spawning a program or from forking a copy of the test that merely holds listening sockets open.
 * Both ways store the child's pid, which doubles as the mark of ownership: a move hands it on, and
 * stop(), which the destructor also calls, kills and reaps the child and then clears it.
 */
#include "support/background_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>
#include "platform/fd.hpp"

extern char** environ;

namespace support {

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& argv,
                                     const std::filesystem::path& cwd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // With stdin on /dev/null the child reads end-of-file at once instead of taking the test run's
    // input; stdout and stderr stay inherited.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
}

BackgroundProcess BackgroundProcess::listener(const std::vector<std::string>& addresses) {
    // Bind in the parent so the port is known and shared, then hand the sockets to a child.
    std::vector<int> fds;
    std::uint16_t port = 0;
    for (const auto& address : addresses) {
        bool v6 = address.find(':') != std::string::npos;
        int fd = platform::open_stream_socket(v6 ? AF_INET6 : AF_INET);
        if (fd < 0) throw std::runtime_error("socket");
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        int rc;
        if (v6) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            sockaddr_in6 sa{};
            sa.sin6_family = AF_INET6;
            sa.sin6_port = htons(port);
            inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr);
            rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        } else {
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
            rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        }
        if (rc != 0 || ::listen(fd, 4) != 0) throw std::runtime_error("bind " + address);
        if (port == 0) {
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
            port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        }
        fds.push_back(fd);
    }
    BackgroundProcess p;
    p.port_ = port;
    p.pid_ = ::fork();
    if (p.pid_ == 0) {
        for (;;) ::pause();  // only the sockets matter; killed by the parent
    }
    // The child has its own copies of the descriptors, so the ports stay open until it dies.
    // Keeping the parent's copies would leave them listening after stop().
    for (int fd : fds) ::close(fd);
    if (p.pid_ < 0) throw std::runtime_error("fork");
    return p;
}

BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), port_(other.port_) {}

BackgroundProcess::~BackgroundProcess() { stop(); }

void BackgroundProcess::stop() {
    // kill() with -1 or 0 would signal a whole set of processes, so a moved-from or already
    // stopped object must return here.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace support
