// The socket records of macOS's process information interface, read at compile time for each Mac
// architecture: scripts/check-macos.sh compiles this file for arm64 and x86_64, so a failing case
// fails that build.
#include <sys/proc_info.h>

#include <cstdint>
#include <iterator>
#include <optional>

#include "platform/socket_record_macos.hpp"

namespace {

// The two bytes of a port as the kernel stores them: network order, read as a native number.
constexpr int network_order(std::uint16_t port) {
    std::uint8_t bytes[2] = {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)};
    return std::endian::native == std::endian::little ? bytes[0] | (bytes[1] << 8) : (bytes[0] << 8) | bytes[1];
}

struct Case {
    int kind;        // soi_kind
    int state;       // tcpsi_state, for a TCP record
    std::uint16_t port;
    std::uint8_t vflag;
    int filled;      // what proc_pidfdinfo returned
    std::optional<std::uint16_t> want;
};

constexpr int kWhole = sizeof(socket_fdinfo);

constexpr std::optional<std::uint16_t> parse(const Case& c) {
    socket_fdinfo record{};
    record.psi.soi_kind = c.kind;
    record.psi.soi_family = c.vflag == INI_IPV6 ? AF_INET6 : AF_INET;
    if (c.kind == SOCKINFO_TCP) {
        record.psi.soi_proto.pri_tcp = tcp_sockinfo{};
        record.psi.soi_proto.pri_tcp.tcpsi_state = c.state;
        record.psi.soi_proto.pri_tcp.tcpsi_ini.insi_vflag = c.vflag;
        record.psi.soi_proto.pri_tcp.tcpsi_ini.insi_lport = network_order(c.port);
        record.psi.soi_proto.pri_tcp.tcpsi_ini.insi_fport = network_order(443);
    } else if (c.kind == SOCKINFO_IN) {
        // A UDP socket: the same address block, no TCP state.
        record.psi.soi_proto.pri_in.insi_vflag = c.vflag;
        record.psi.soi_proto.pri_in.insi_lport = network_order(c.port);
    }
    return platform::listening_port(record, c.filled);
}

constexpr Case kCases[] = {
    {SOCKINFO_TCP, TSI_S_LISTEN, 8080, INI_IPV4, kWhole, 8080},              // IPv4 listener
    {SOCKINFO_TCP, TSI_S_LISTEN, 3000, INI_IPV4 | INI_IPV6, kWhole, 3000},   // dual-stack listener
    {SOCKINFO_TCP, TSI_S_LISTEN, 65535, INI_IPV6, kWhole, 65535},            // both bytes set
    {SOCKINFO_TCP, TSI_S_LISTEN, 1, INI_IPV6, kWhole, 1},                    // low byte only
    {SOCKINFO_TCP, TSI_S_LISTEN, 256, INI_IPV4, kWhole, 256},                // high byte only
    {SOCKINFO_TCP, TSI_S_ESTABLISHED, 8080, INI_IPV4, kWhole, std::nullopt}, // a connection
    {SOCKINFO_TCP, TSI_S_CLOSED, 8080, INI_IPV4, kWhole, std::nullopt},      // bound, never listened
    {SOCKINFO_TCP, TSI_S_TIME_WAIT, 8080, INI_IPV4, kWhole, std::nullopt},
    {SOCKINFO_IN, 0, 5353, INI_IPV4, kWhole, std::nullopt},                  // UDP
    {SOCKINFO_UN, 0, 0, 0, kWhole, std::nullopt},                            // a Unix socket
    {SOCKINFO_GENERIC, 0, 0, 0, kWhole, std::nullopt},
    {SOCKINFO_TCP, TSI_S_LISTEN, 8080, INI_IPV4, kWhole - 1, std::nullopt},  // cut short
    {SOCKINFO_TCP, TSI_S_LISTEN, 8080, INI_IPV4, 0, std::nullopt},           // gone meanwhile
    {SOCKINFO_TCP, TSI_S_LISTEN, 8080, INI_IPV4, -1, std::nullopt},          // refused
};

// The index of the first case read wrongly; the compiler shows it when the assertion fails.
constexpr int first_wrong() {
    for (int i = 0; i < static_cast<int>(std::size(kCases)); ++i)
        if (parse(kCases[i]) != kCases[i].want) return i;
    return -1;
}
static_assert(first_wrong() == -1, "a socket record read wrongly");

}  // namespace
