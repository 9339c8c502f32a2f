#include "platform/listening_sockets.hpp"

#include <libproc.h>
#include <sys/proc_info.h>

#include <algorithm>
#include <array>
#include <vector>

namespace platform {
namespace {

std::uint64_t fnv1a(std::uint64_t h, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        h ^= (value >> (i * 8)) & 0xff;
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

std::optional<std::uint64_t> listening_sockets_digest() {
    int count = proc_listallpids(nullptr, 0);
    if (count <= 0) return std::nullopt;
    // Room for processes started between the two calls.
    std::vector<pid_t> pids(static_cast<std::size_t>(count) + 64);
    count = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
    if (count <= 0) return std::nullopt;
    pids.resize(std::min(pids.size(), static_cast<std::size_t>(count)));

    // Per listening socket: owner, descriptor, kernel socket address and local port.
    std::vector<std::array<std::uint64_t, 4>> sockets;
    std::vector<proc_fdinfo> fds;
    for (pid_t pid : pids) {
        if (pid <= 0) continue;
        int bytes = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
        if (bytes <= 0) continue;  // gone, or not ours to look at (lsof cannot see it either)
        fds.resize(static_cast<std::size_t>(bytes) / sizeof(proc_fdinfo) + 16);
        bytes = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(), static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
        if (bytes <= 0) continue;
        std::size_t n = std::min(fds.size(), static_cast<std::size_t>(bytes) / sizeof(proc_fdinfo));
        for (std::size_t i = 0; i < n; ++i) {
            if (fds[i].proc_fdtype != PROX_FDTYPE_SOCKET) continue;
            socket_fdinfo info{};
            if (proc_pidfdinfo(pid, fds[i].proc_fd, PROC_PIDFDSOCKETINFO, &info, sizeof info) != sizeof info) continue;
            if (info.psi.soi_kind != SOCKINFO_TCP) continue;
            const auto& tcp = info.psi.soi_proto.pri_tcp;
            if (tcp.tcpsi_state != TSI_S_LISTEN) continue;
            sockets.push_back({static_cast<std::uint64_t>(pid), static_cast<std::uint64_t>(fds[i].proc_fd),
                               static_cast<std::uint64_t>(info.psi.soi_so),
                               static_cast<std::uint64_t>(tcp.tcpsi_ini.insi_lport)});
        }
    }
    std::sort(sockets.begin(), sockets.end());
    std::uint64_t h = 14695981039346656037ull;
    for (const auto& s : sockets)
        for (auto v : s) h = fnv1a(h, v);
    return h;
}

}  // namespace platform
