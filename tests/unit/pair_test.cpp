#include <gtest/gtest.h>

#include "pair.hpp"

namespace {

using platform::InterfaceAddress;

TEST(Pair, PageUrlsForTheBindAddress) {
    const std::vector<InterfaceAddress> machine = {
        {"127.0.0.1", false, true}, {"::1", true, true}, {"192.168.1.20", false, false},
        {"2001:db8::5", true, false}, {"10.8.0.2", false, false}};
    struct Case {
        const char* bind;
        std::vector<InterfaceAddress> addresses;
        const char* token;
        std::vector<std::string> want;
        const char* scheme = "http";
    };
    const Case cases[] = {
        // IPv4 wildcard: the machine's IPv4 addresses in its order, loopback last, no IPv6.
        {"0.0.0.0:7474", machine, "abc",
         {"http://192.168.1.20:7474/app#token=abc", "http://10.8.0.2:7474/app#token=abc",
          "http://127.0.0.1:7474/app#token=abc"}},
        // IPv6 wildcard: both families, IPv6 in brackets.
        {"[::]:8000", machine, "abc",
         {"http://192.168.1.20:8000/app#token=abc", "http://10.8.0.2:8000/app#token=abc",
          "http://[2001:db8::5]:8000/app#token=abc", "http://127.0.0.1:8000/app#token=abc",
          "http://[::1]:8000/app#token=abc"}},
        // A bound host is the only place the daemon answers.
        {"127.0.0.1:7474", machine, "abc", {"http://127.0.0.1:7474/app#token=abc"}},
        {"[::1]:7474", machine, "abc", {"http://[::1]:7474/app#token=abc"}},
        {"mac.local:7474", machine, "abc", {"http://mac.local:7474/app#token=abc"}},
        // No address known: loopback still gives a working URL on this machine.
        {"0.0.0.0:7474", {}, "abc", {"http://127.0.0.1:7474/app#token=abc"}},
        // A token written into the file by hand may hold anything: escaped in the fragment.
        {"127.0.0.1:7474", machine, "a b&c#d/é", {"http://127.0.0.1:7474/app#token=a%20b%26c%23d%2F%C3%A9"}},
        // The HTTPS listener's addresses alike.
        {"0.0.0.0:7443", machine, "abc",
         {"https://192.168.1.20:7443/app#token=abc", "https://10.8.0.2:7443/app#token=abc",
          "https://127.0.0.1:7443/app#token=abc"},
         "https"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pairing::page_urls(c.bind, c.addresses, c.token, c.scheme), c.want) << c.bind << " " << c.scheme;
}

TEST(Pair, QrCodeIsDrawnAsSquareBlocks) {
    auto qr = pairing::render_qr("http://192.168.1.20:7474/app#token=0123456789abcdef0123456789abcdef", false);
    ASSERT_TRUE(qr);
    // Every line is as wide as the code (with its margin), two modules a line.
    std::vector<std::string> lines;
    std::string text = *qr;
    for (std::size_t p; (p = text.find('\n')) != std::string::npos; text.erase(0, p + 1)) lines.push_back(text.substr(0, p));
    ASSERT_FALSE(lines.empty());
    std::size_t width = 0;
    for (const auto& l : lines) {
        std::size_t cells = 0;
        for (unsigned char c : l) cells += (c & 0xC0) != 0x80;  // UTF-8 lead bytes
        if (!width) width = cells;
        EXPECT_EQ(cells, width);
    }
    EXPECT_EQ(lines.size(), (width + 1) / 2);
    EXPECT_GE(width, 25u + 4u);  // version 2 or more, two modules of margin each side
    auto colored = pairing::render_qr("x", true);
    ASSERT_TRUE(colored);
    EXPECT_EQ(colored->rfind("\x1b[97;40m", 0), 0u);
}

}  // namespace
