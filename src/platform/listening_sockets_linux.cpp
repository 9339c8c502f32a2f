#include "platform/listening_sockets.hpp"

#include <arpa/inet.h>
#include <dirent.h>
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
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/os_error.hpp"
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

// One listening socket as the kernel reports it.
struct Listener {
    std::uint8_t family;
    std::uint32_t inode;
    std::uint16_t port;  // host order
    std::array<std::uint32_t, 4> address;
    auto operator<=>(const Listener&) const = default;
};

template <class T>
bool parse_number(std::string_view text, int base, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Rows of /proc/net/tcp{,6}: "sl local rem st queues timer retr uid timeout inode ...", the local
// address as hex words and a hex port; the state 0A is LISTEN.
void listening_rows(std::string_view text, std::uint8_t family, std::vector<Listener>& out) {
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
        if (n < 10 || fields[3] != "0A") continue;
        auto colon = fields[1].find(':');
        if (colon == std::string_view::npos) continue;
        Listener l{family, 0, 0, {}};
        std::string_view hex = fields[1].substr(0, colon);
        bool ok = parse_number(fields[9], 10, l.inode) && parse_number(fields[1].substr(colon + 1), 16, l.port) &&
                  hex.size() % 8 == 0 && hex.size() <= 32;
        for (std::size_t w = 0; ok && w * 8 < hex.size(); ++w) ok = parse_number(hex.substr(w * 8, 8), 16, l.address[w]);
        if (ok) out.push_back(l);
    }
}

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
            if (h->nlmsg_type == NLMSG_ERROR) {
                errno = EPROTO;
                if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    nlmsgerr e;
                    std::memcpy(&e, NLMSG_DATA(h), sizeof e);
                    if (e.error < 0) errno = -e.error;
                }
                return false;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            inet_diag_msg m;
            std::memcpy(&m, NLMSG_DATA(h), sizeof m);
            if (m.idiag_state != 10) continue;
            Listener l{family, m.idiag_inode, ntohs(m.id.idiag_sport), {}};
            std::memcpy(l.address.data(), m.id.idiag_src, sizeof l.address);
            out.push_back(l);
        }
    }
}

// Every listening TCP socket of this network namespace, from socket diagnostics, or from
// /proc/net/tcp where netlink is refused; sorted. An error when neither can be read.
util::Result<std::vector<Listener>> listeners() {
    std::vector<Listener> all;
    util::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    int diag_error = errno;
    if (fd) {
        timeval limit{1, 0};  // the kernel answers at once; never hang the process cycle on it
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (diag_listeners(fd.get(), AF_INET, all)) {
            std::vector<Listener> v6;
            if (diag_listeners(fd.get(), AF_INET6, v6)) all.insert(all.end(), v6.begin(), v6.end());  // none when IPv6 is off
            std::sort(all.begin(), all.end());
            return all;
        }
        diag_error = errno;
        all.clear();
    }
    std::string v4, v6;
    if (!read_all("/proc/net/tcp", v4))
        return util::os_error(diag_error, "socket diagnostics and open /proc/net/tcp");
    read_all("/proc/net/tcp6", v6);  // absent when IPv6 is off
    listening_rows(v4, AF_INET, all);
    listening_rows(v6, AF_INET6, all);
    std::sort(all.begin(), all.end());
    return all;
}

// A descriptor's socket inode, from its link "socket:[N]"; 0 for anything else.
std::uint32_t socket_inode(int dir_fd, const char* name) {
    char link[64];
    ssize_t n = ::readlinkat(dir_fd, name, link, sizeof link);
    constexpr std::string_view kPrefix = "socket:[";
    std::string_view text(link, n > 0 ? static_cast<std::size_t>(n) : 0);
    std::uint32_t inode = 0;
    if (!text.starts_with(kPrefix) || !text.ends_with(']')) return 0;
    text = text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1);
    return parse_number(text, 10, inode) ? inode : 0;
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// The owners come from /proc/<pid>/fd; the sockets from socket diagnostics. A process is read
// when first seen, unless its parent holds no listening socket; the owners of a listening socket are looked for among all processes only when
// the listening set gains a socket or a known owner lets go of one that still listens.
class ProcListeningPorts final : public ListeningPorts {
public:
    explicit ProcListeningPorts(std::chrono::steady_clock::duration full_every) : full_every_(full_every) {}

    util::Result<std::vector<ListeningDescriptor>> read(const std::vector<std::uint32_t>& pids,
                                                        const std::vector<std::uint32_t>& parents) override {
        auto now = std::chrono::steady_clock::now();
        auto found = listeners();
        if (!found) return found.error();
        std::unordered_map<std::uint32_t, std::uint16_t> listening;
        for (const auto& l : *found) listening.emplace(l.inode, l.port);
        if (!have_) {
            // /proc itself must be there: without it no process would ever show a port.
            util::UniqueFd self(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!self) return util::os_error(errno, "open /proc/self/fd");
        }

        bool search = !have_ || now - searched_at_ >= full_every_;
        for (const auto& [inode, port] : listening)
            if (!known_.contains(inode)) search = true;
        std::unordered_set<std::uint32_t> alive(pids.begin(), pids.end());
        for (auto it = held_.begin(); it != held_.end();) {
            if (alive.contains(it->first)) {
                ++it;
                continue;
            }
            // An exited owner of a socket that still listens: another process holds it.
            for (const auto& h : it->second) search = search || listening.contains(h.inode);
            it = held_.erase(it);
        }
        if (!search) search = !still_held(listening);
        if (search) {
            held_.clear();
            searched_at_ = now;
        }
        std::unordered_set<std::uint32_t> looked;  // the entries set by this read
        for (std::size_t i = 0; i < pids.size(); ++i) {
            if (held_.contains(pids[i])) continue;
            // Outside a search a new process is looked through only when it may have inherited a
            // listening socket: its parent holds one, or is not known to hold none since before the
            // child came (a parent looked at in the last read or this one may have let go of a
            // socket between the child's fork and that look).
            if (!search && i < parents.size() && !looked.contains(parents[i]) && !looked_before_.contains(parents[i])) {
                auto parent = held_.find(parents[i]);
                if (parent != held_.end() && parent->second.empty()) {
                    held_.emplace(pids[i], std::vector<Held>{});
                    looked.insert(pids[i]);
                    continue;
                }
            }
            held_.emplace(pids[i], scan(pids[i], listening));
            looked.insert(pids[i]);
        }
        looked_before_ = std::move(looked);
        known_ = std::move(listening);

        std::vector<ListeningDescriptor> out;
        for (const auto& [pid, held] : held_)
            for (const auto& h : held)
                if (auto port = known_.find(h.inode); port != known_.end()) out.push_back({pid, h.fd, port->second});
        std::sort(out.begin(), out.end());
        have_ = true;
        return out;
    }

private:
    struct Held {
        std::int32_t fd;
        std::uint32_t inode;
    };

    // The process's descriptors that refer to listening sockets; none when it cannot be read.
    static std::vector<Held> scan(std::uint32_t pid, const std::unordered_map<std::uint32_t, std::uint16_t>& listening) {
        std::vector<Held> held;
        if (listening.empty()) return held;
        std::string path = "/proc/" + std::to_string(pid) + "/fd";
        std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
        if (!dir) return held;
        while (const dirent* entry = ::readdir(dir.get())) {
            std::int32_t fd = 0;
            if (!parse_number(std::string_view(entry->d_name), 10, fd)) continue;
            std::uint32_t inode = socket_inode(::dirfd(dir.get()), entry->d_name);
            if (inode && listening.contains(inode)) held.push_back({fd, inode});
        }
        std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.fd < b.fd; });
        return held;
    }

    // Drops what closed; false when a known owner no longer holds a socket that still listens.
    bool still_held(const std::unordered_map<std::uint32_t, std::uint16_t>& listening) {
        bool all = true;
        for (auto& [pid, held] : held_) {
            if (held.empty()) continue;
            std::string dir = "/proc/" + std::to_string(pid) + "/fd";
            util::UniqueFd dir_fd;
            std::erase_if(held, [&](const Held& h) {
                if (!listening.contains(h.inode)) return true;  // the socket closed everywhere
                if (!dir_fd) dir_fd = util::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (dir_fd && socket_inode(dir_fd.get(), std::to_string(h.fd).c_str()) == h.inode) return false;
                all = false;
                return true;
            });
        }
        return all;
    }

    std::chrono::steady_clock::duration full_every_;
    bool have_ = false;
    std::chrono::steady_clock::time_point searched_at_;
    std::unordered_map<std::uint32_t, std::uint16_t> known_;  // listening socket inode -> port
    std::unordered_map<std::uint32_t, std::vector<Held>> held_;
    std::unordered_set<std::uint32_t> looked_before_;  // the entries set by the last read
};

}  // namespace

std::optional<std::uint64_t> listening_sockets_digest() {
    auto all = listeners();
    if (!all) return std::nullopt;
    std::uint64_t h = 14695981039346656037ull;
    auto bytes = [](const auto& v) { return std::string_view(reinterpret_cast<const char*>(&v), sizeof v); };
    for (const auto& l : *all) {
        h = fnv1a(h, bytes(l.family));
        h = fnv1a(h, bytes(l.inode));
        h = fnv1a(h, bytes(l.port));
        h = fnv1a(h, bytes(l.address));
    }
    return h;
}

std::unique_ptr<ListeningPorts> make_listening_ports(std::chrono::steady_clock::duration full_every) {
    return std::make_unique<ProcListeningPorts>(full_every);
}

}  // namespace platform
