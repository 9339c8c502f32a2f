#include "platform/listening_sockets.hpp"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/unique_fd.hpp"

namespace platform {
namespace {

// The whole of a small kernel-generated file; false when it cannot be read.
bool read_all(const char* path, std::string& out) {
    util::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buf[16384];
    for (;;) {
        ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        out.append(buf, static_cast<std::size_t>(got));
    }
}

std::uint64_t fnv1a(std::uint64_t h, std::string_view bytes) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Rows of /proc/net/tcp{,6}: "sl local rem st queues timer retr uid timeout inode ..."; the
// state 0A is LISTEN. Each listening row gives its local address and socket inode.
void listening_rows(std::string_view text, std::vector<std::pair<std::string_view, std::string_view>>& rows) {
    bool header = true;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (std::exchange(header, false)) continue;
        std::string_view fields[10];
        std::size_t n = 0, i = 0;
        while (n < 10) {
            while (i < line.size() && line[i] == ' ') ++i;
            if (i >= line.size()) break;
            auto end = line.find(' ', i);
            if (end == std::string_view::npos) end = line.size();
            fields[n++] = line.substr(i, end - i);
            i = end;
        }
        if (n == 10 && fields[3] == "0A") rows.emplace_back(fields[9], fields[1]);
    }
}

// One listening socket as the kernel's socket-diagnostics interface reports it.
struct Listener {
    std::uint8_t family;
    std::uint32_t inode;
    std::uint16_t port;
    std::array<std::uint32_t, 4> address;
    auto operator<=>(const Listener&) const = default;
};

// The listening TCP sockets of one address family, asked of the kernel over netlink. Asked for
// the listening state alone, the kernel walks only its table of listening sockets; reading
// /proc/net/tcp walks every connection's hash bucket, which costs far more on a quiet machine.
bool diag_listeners(int fd, std::uint8_t family, std::vector<Listener>& out) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.header.nlmsg_seq = family;
    ask.request.sdiag_family = family;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = 1u << 10;  // TCP_LISTEN
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof ask)
        return false;
    alignas(nlmsghdr) char buf[32768];
    for (;;) {
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        auto left = static_cast<int>(got);
        // NLMSG_OK with the sign conversion spelt out (the macro compares an unsigned length with an int).
        auto fits = [&left](const nlmsghdr* h) {
            return left >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
                   h->nlmsg_len <= static_cast<unsigned>(left);
        };
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); fits(h); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != family) continue;
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            inet_diag_msg m;
            std::memcpy(&m, NLMSG_DATA(h), sizeof m);
            if (m.idiag_state != 10) continue;
            Listener l{family, m.idiag_inode, m.id.idiag_sport, {}};
            std::memcpy(l.address.data(), m.id.idiag_src, sizeof l.address);
            out.push_back(l);
        }
    }
}

std::optional<std::uint64_t> diag_digest() {
    util::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return std::nullopt;
    timeval limit{1, 0};  // the kernel answers at once; never hang the process cycle on it
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<Listener> all;
    if (!diag_listeners(fd.get(), AF_INET, all)) return std::nullopt;
    std::vector<Listener> v6;
    if (diag_listeners(fd.get(), AF_INET6, v6)) all.insert(all.end(), v6.begin(), v6.end());  // none when IPv6 is off
    std::sort(all.begin(), all.end());
    std::uint64_t h = 14695981039346656037ull;
    h = fnv1a(h, "diag");
    auto bytes = [](const auto& v) { return std::string_view(reinterpret_cast<const char*>(&v), sizeof v); };
    for (const auto& l : all) {
        h = fnv1a(h, bytes(l.family));
        h = fnv1a(h, bytes(l.inode));
        h = fnv1a(h, bytes(l.port));
        h = fnv1a(h, bytes(l.address));
    }
    return h;
}

}  // namespace

std::optional<std::uint64_t> listening_sockets_digest() {
    if (auto digest = diag_digest()) return digest;
    std::string v4, v6;
    if (!read_all("/proc/net/tcp", v4)) return std::nullopt;
    read_all("/proc/net/tcp6", v6);  // absent when IPv6 is off
    std::vector<std::pair<std::string_view, std::string_view>> rows;
    listening_rows(v4, rows);
    listening_rows(v6, rows);
    // The kernel lists sockets in hash order; sorting keeps the digest a function of the set.
    std::sort(rows.begin(), rows.end());
    std::uint64_t h = 14695981039346656037ull;
    for (const auto& [inode, local] : rows) {
        h = fnv1a(h, inode);
        h = fnv1a(h, "/");
        h = fnv1a(h, local);
        h = fnv1a(h, "\n");
    }
    return h;
}

}  // namespace platform
