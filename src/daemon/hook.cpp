// The hook an agent runs for each of its events, and the small HTTP client it uses. Built into
// the daemon and into the small hook program alike, so it needs nothing but libc.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "commands.hpp"
#include "util/unique_fd.hpp"

namespace commands {
namespace {

// What an agent may send one hook call, at most; more is not an event of ours.
constexpr std::size_t kInputLimit = 4 * 1024 * 1024;
// The daemon listens on loopback: it answers a connection at once, or is not there.
constexpr std::chrono::milliseconds kConnectLimit{1000};

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the end, or none past `limit`.
std::optional<std::string> read_all(int fd, std::size_t limit) {
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > limit) return std::nullopt;
    }
}

util::UniqueFd connect_within(const std::string& host, const std::string& port, std::chrono::milliseconds limit) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return {};
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
    util::UniqueFd fd(::socket(found->ai_family, SOCK_STREAM, 0));
    if (!fd) return {};
    ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd.get(), found->ai_addr, found->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return {};
        pollfd p{fd.get(), POLLOUT, 0};
        int ready;
        do ready = ::poll(&p, 1, static_cast<int>(limit.count()));
        while (ready < 0 && errno == EINTR);
        if (ready <= 0) return {};
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return {};
    }
    ::fcntl(fd.get(), F_SETFL, flags);
    return fd;
}

// One of the channel's files (`<data>/agents/NAME`), as the daemon writes them: one short line.
std::optional<std::string> read_channel_file(const std::filesystem::path& data_dir, const char* name) {
    util::UniqueFd fd(::open((data_dir / "agents" / name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    auto s = read_all(fd.get(), 4096);
    if (!s) return std::nullopt;
    while (!s->empty() && (s->back() == '\n' || s->back() == '\r' || s->back() == ' ')) s->pop_back();
    if (s->empty()) return std::nullopt;
    return s;
}

// "http://HOST:PORT" with HOST a literal address, bracketed for IPv6.
bool split_base(std::string_view url, std::string& host, std::string& port) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) return false;
    url.remove_prefix(scheme.size());
    if (url.ends_with('/')) url.remove_suffix(1);
    std::size_t colon;
    if (url.starts_with('[')) {
        auto close = url.find(']');
        if (close == std::string_view::npos || close + 1 >= url.size() || url[close + 1] != ':') return false;
        host = url.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = url.rfind(':');
        if (colon == std::string_view::npos) return false;
        host = url.substr(0, colon);
    }
    port = url.substr(colon + 1);
    return !host.empty() && !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::optional<LocalAnswer> local_request(const std::string& base_url, const std::string& method,
                                         const std::string& target,
                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                         const std::string& body, std::chrono::milliseconds connect_limit) {
    std::string host, port;
    if (!split_base(base_url, host, port)) return std::nullopt;
    auto fd = connect_within(host, port, connect_limit);
    if (!fd) return std::nullopt;
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: " +
                          (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port +
                          "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    if (method != "GET") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n";
    request += body;
    if (!write_all(fd.get(), request)) return std::nullopt;
    auto got = read_all(fd.get(), kInputLimit);
    if (!got || !got->starts_with("HTTP/1.1 ") || got->size() < 12) return std::nullopt;
    auto end = got->find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    LocalAnswer answer;
    answer.status = static_cast<unsigned>(std::atoi(got->substr(9, 3).c_str()));
    answer.body = got->substr(end + 4);
    return answer;
}

int hook(const std::filesystem::path& data_dir, int argc, char** argv) {
    // The daemon going away mid-request must not kill the hook with a signal the agent reports.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) return 0;
    std::string_view agent = argv[0], event = argv[1];
    auto valid = [](std::string_view s) {
        return !s.empty() && s.size() <= 64 && s.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.") ==
                                                     std::string_view::npos;
    };
    if (!valid(agent) || !valid(event)) return 0;
    auto input = read_all(STDIN_FILENO, kInputLimit);
    if (!input) return 0;
    auto address = read_channel_file(data_dir, "address");
    auto secret = read_channel_file(data_dir, "secret");
    if (!address || !secret || secret->size() < 32) return 0;
    auto answer = local_request(*address, "POST", "/agent-channel/" + std::string(agent) + "/" + std::string(event),
                                {{"Content-Type", "application/json"}, {"X-Mosswell-Channel", *secret}}, *input,
                                kConnectLimit);
    if (!answer || answer->status != 200 || answer->body.empty()) return 0;
    write_all(STDOUT_FILENO, answer->body);
    return 0;
}

}  // namespace commands
