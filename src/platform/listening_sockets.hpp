#pragma once
// The TCP sockets in the listening state and the processes holding them, read in-process: what
// `lsof -iTCP -sTCP:LISTEN` lists, without running it.
#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "util/result.hpp"

namespace platform {

// A digest of the listening TCP sockets (each socket's identity and local address). Equal digests:
// no listening socket was opened, closed or replaced in between. Nothing when they cannot be read.
std::optional<std::uint64_t> listening_sockets_digest();

// One descriptor of a process that refers to a listening TCP socket, and the socket's local port.
struct ListeningDescriptor {
    std::uint32_t pid = 0;
    std::int32_t fd = 0;
    std::uint16_t port = 0;
    auto operator<=>(const ListeningDescriptor&) const = default;
};

// Kept from cycle to cycle, so that what is known of a process is not read again.
class ListeningPorts {
public:
    virtual ~ListeningPorts() = default;
    // Every descriptor of these processes (the process table as just refreshed, in pid order) that
    // refers to a listening TCP socket, ordered by process, then descriptor: one per descriptor, as
    // lsof lists them, so a port bound on IPv4 and IPv6, or a socket duplicated, comes more than
    // once. A process the user may not inspect has none. An error when the system refuses the read.
    // `parents` holds each process's parent (0: unknown), or nothing when none is known: a new
    // process whose parent holds no listening socket holds none either unless it opened one, which
    // the listening set shows, or was handed one, which the full read finds.
    virtual util::Result<std::vector<ListeningDescriptor>> read(const std::vector<std::uint32_t>& pids,
                                                                const std::vector<std::uint32_t>& parents) = 0;
    util::Result<std::vector<ListeningDescriptor>> read(const std::vector<std::uint32_t>& pids) { return read(pids, {}); }
};

// The reader of this system. What a cheap look cannot tell (a socket handed to a process that
// already held descriptors) is found by a full read at least every `full_every`.
std::unique_ptr<ListeningPorts> make_listening_ports(
    std::chrono::steady_clock::duration full_every = std::chrono::minutes(5));

}  // namespace platform
