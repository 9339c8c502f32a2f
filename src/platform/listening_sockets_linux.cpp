#include "platform/listening_sockets.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

}  // namespace

std::optional<std::uint64_t> listening_sockets_digest() {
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
