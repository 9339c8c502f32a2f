#pragma once
// `mosswell-daemon pair`: the web client's address with the token, as text and as a QR code.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/interface_addresses.hpp"
#include "util/result.hpp"

namespace pairing {

// The page's URL for every address a phone may reach the daemon at, best first: for a wildcard
// bind address the machine's own addresses (loopback last), else the bound host. The token goes
// in the fragment, which browsers never send to a server.
std::vector<std::string> page_urls(std::string_view bind_address,
                                   const std::vector<platform::InterfaceAddress>& addresses, std::string_view token,
                                   std::string_view scheme = "http");

// The QR code of `text` drawn with block characters, two modules a line, light modules drawn
// (as on a dark terminal); `color` pins white on black so that light terminals show it alike.
util::Result<std::string> render_qr(std::string_view text, bool color);

// The whole command: prints the URLs (the HTTPS ones first while that listener answers) and the QR
// code of the first, and how to trust the daemon's authority. Returns the exit status.
int run(const std::filesystem::path& data_dir, std::string_view bind_address, std::string_view tls_bind_address);

}  // namespace pairing
