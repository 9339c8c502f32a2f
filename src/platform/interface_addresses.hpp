#pragma once
// The machine's own IP addresses, for telling a phone where the daemon is.
#include <string>
#include <vector>

namespace platform {

struct InterfaceAddress {
    std::string address;  // numeric, without brackets or zone
    bool ipv6 = false;
    bool loopback = false;
};

// The addresses of the interfaces that are up, in the system's order; IPv6 link-local ones are
// left out (a browser cannot use their zone). Empty when the system will not say.
std::vector<InterfaceAddress> interface_addresses();

}  // namespace platform
