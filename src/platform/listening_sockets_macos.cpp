#include "platform/listening_sockets.hpp"

#include <libproc.h>
#include <sys/proc_info.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "platform/socket_record_macos.hpp"
#include "util/os_error.hpp"

namespace platform {
namespace {

std::uint64_t fnv1a(std::uint64_t h, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        h ^= (value >> (i * 8)) & 0xff;
        h *= 1099511628211ull;
    }
    return h;
}

// The processes the user may inspect: all of them for root, else the user's own (the others
// refuse proc_pidinfo, as they refuse lsof, and asking each of them costs a system call).
util::Result<std::vector<pid_t>> inspectable_pids() {
    bool root = ::geteuid() == 0;
    std::uint32_t type = root ? PROC_ALL_PIDS : PROC_UID_ONLY;
    std::uint32_t info = root ? 0 : static_cast<std::uint32_t>(::geteuid());
    int bytes = proc_listpids(type, info, nullptr, 0);
    if (bytes <= 0) return util::os_error(errno, "proc_listpids");
    // Room for processes started between the two calls.
    std::vector<pid_t> pids(static_cast<std::size_t>(bytes) / sizeof(pid_t) + 64);
    bytes = proc_listpids(type, info, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
    if (bytes <= 0) return util::os_error(errno, "proc_listpids");
    pids.resize(std::min(pids.size(), static_cast<std::size_t>(bytes) / sizeof(pid_t)));
    std::erase_if(pids, [](pid_t pid) { return pid <= 0; });
    std::sort(pids.begin(), pids.end());
    return pids;
}

// Calls `each(fd, record, filled)` for every socket descriptor of the process; nothing when it is
// gone or not the user's to inspect.
template <class Each>
void each_socket(pid_t pid, std::vector<proc_fdinfo>& fds, Each each) {
    int bytes = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
    if (bytes <= 0) return;
    fds.resize(static_cast<std::size_t>(bytes) / sizeof(proc_fdinfo) + 16);
    bytes = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(), static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
    if (bytes <= 0) return;
    std::size_t n = std::min(fds.size(), static_cast<std::size_t>(bytes) / sizeof(proc_fdinfo));
    for (std::size_t i = 0; i < n; ++i) {
        if (fds[i].proc_fdtype != PROX_FDTYPE_SOCKET) continue;
        socket_fdinfo record{};
        int filled = proc_pidfdinfo(pid, fds[i].proc_fd, PROC_PIDFDSOCKETINFO, &record, sizeof record);
        each(fds[i].proc_fd, record, filled);
    }
}

// The kernel keeps no table of listening sockets that names their owners, so every cycle asks each
// process for its descriptors: the same reads that tell whether anything changed.
class ProcInfoListeningPorts final : public ListeningPorts {
public:
    util::Result<std::vector<ListeningDescriptor>> read(const std::vector<std::uint32_t>&,
                                                        const std::vector<std::uint32_t>&) override {
        auto pids = inspectable_pids();
        if (!pids) return pids.error();
        std::vector<ListeningDescriptor> out;
        for (pid_t pid : *pids)
            each_socket(pid, fds_, [&](int fd, const socket_fdinfo& record, int filled) {
                if (auto port = listening_port(record, filled))
                    out.push_back({static_cast<std::uint32_t>(pid), fd, *port});
            });
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::vector<proc_fdinfo> fds_;
};

}  // namespace

std::optional<std::uint64_t> listening_sockets_digest() {
    auto pids = inspectable_pids();
    if (!pids) return std::nullopt;
    // Per listening socket: owner, descriptor, kernel socket address and local port.
    std::vector<std::array<std::uint64_t, 4>> sockets;
    std::vector<proc_fdinfo> fds;
    for (pid_t pid : *pids)
        each_socket(pid, fds, [&](int fd, const socket_fdinfo& record, int filled) {
            if (auto port = listening_port(record, filled))
                sockets.push_back({static_cast<std::uint64_t>(pid), static_cast<std::uint64_t>(fd),
                                   static_cast<std::uint64_t>(record.psi.soi_so), *port});
        });
    std::sort(sockets.begin(), sockets.end());
    std::uint64_t h = 14695981039346656037ull;
    for (const auto& s : sockets)
        for (auto v : s) h = fnv1a(h, v);
    return h;
}

std::unique_ptr<ListeningPorts> make_listening_ports(std::chrono::steady_clock::duration) {
    return std::make_unique<ProcInfoListeningPorts>();
}

}  // namespace platform
