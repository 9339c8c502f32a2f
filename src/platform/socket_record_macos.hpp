#pragma once
// One socket record of macOS's process information interface, as proc_pidfdinfo fills it for
// PROC_PIDFDSOCKETINFO. The declarations are the SDK's <sys/proc_info.h> and <libproc.h>, checked
// against Apple's published sources: XNU's bsd/sys/proc_info.h (struct socket_fdinfo, socket_info,
// in_sockinfo, tcp_sockinfo; SOCKINFO_TCP = 2, TSI_S_LISTEN = 1, PROX_FDTYPE_SOCKET = 2,
// PROC_PIDLISTFDS = 1, PROC_PIDFDSOCKETINFO = 3, PROC_ALL_PIDS = 1, PROC_UID_ONLY = 4),
// libsyscall/wrappers/libproc/libproc.h (proc_listpids, proc_pidinfo, proc_pidfdinfo: each returns
// the bytes it filled, 0 or less on failure) and bsd/kern/socket_info.c, which copies the local
// port as the protocol block keeps it, in network byte order, into the int insi_lport.
// Kept apart and constexpr so that the records can be checked at compile time for each Mac
// architecture (tests/macos/).
#include <sys/proc_info.h>

#include <bit>
#include <cstdint>
#include <optional>

namespace platform {

// The local port of a TCP socket in the listening state, from a record of `filled` bytes; nothing
// for any other socket, and for a record the kernel did not fill whole (a socket closed meanwhile,
// or a kernel whose record is of another size).
constexpr std::optional<std::uint16_t> listening_port(const socket_fdinfo& record, int filled) {
    if (filled != static_cast<int>(sizeof(socket_fdinfo))) return std::nullopt;
    if (record.psi.soi_kind != SOCKINFO_TCP) return std::nullopt;
    const tcp_sockinfo& tcp = record.psi.soi_proto.pri_tcp;
    if (tcp.tcpsi_state != TSI_S_LISTEN) return std::nullopt;
    // The port's two bytes in network order, read as the machine's own 16-bit number.
    auto port = static_cast<std::uint16_t>(tcp.tcpsi_ini.insi_lport);
    if constexpr (std::endian::native == std::endian::little)
        port = static_cast<std::uint16_t>((port >> 8) | (port << 8));
    return port;
}

}  // namespace platform
