#pragma once
// Cheap in-process look at the TCP sockets in the listening state, for telling whether the port
// listing has to be taken again.
#include <cstdint>
#include <optional>

namespace platform {

// A digest of the listening TCP sockets (each socket's identity and local address). Equal digests:
// no listening socket was opened, closed or replaced in between. Nothing when they cannot be read.
std::optional<std::uint64_t> listening_sockets_digest();

}  // namespace platform
