#include "pair.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <qrencode.h>

#include "api/auth.hpp"
#include "util/unique_fd.hpp"

namespace pairing {
namespace {

struct HostPort {
    std::string host;  // without brackets
    std::string port;
};

HostPort split_bind(std::string_view bind) {
    auto colon = bind.rfind(':');
    HostPort hp{std::string(bind.substr(0, colon)), colon == std::string_view::npos ? "7474" : std::string(bind.substr(colon + 1))};
    if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') hp.host = hp.host.substr(1, hp.host.size() - 2);
    return hp;
}

std::string fragment_escape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string url(std::string_view scheme, std::string_view host, bool ipv6, std::string_view port,
                std::string_view token) {
    std::string out(scheme);
    out += "://";
    if (ipv6) out += '[';
    out += host;
    if (ipv6) out += ']';
    out += ':';
    out += port;
    out += "/app#token=";
    out += fragment_escape(token);
    return out;
}

// Whether something accepts connections on the port the daemon is meant to listen on.
bool answers(const HostPort& hp) {
    std::string host = hp.host == "0.0.0.0" ? "127.0.0.1" : hp.host == "::" ? "::1" : hp.host;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    if (::getaddrinfo(host.c_str(), hp.port.c_str(), &hints, &raw) != 0) return false;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(raw, &::freeaddrinfo);
    for (const addrinfo* a = list.get(); a; a = a->ai_next) {
        util::UniqueFd fd(::socket(a->ai_family, a->ai_socktype, a->ai_protocol));
        if (fd.get() < 0) continue;
        ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return true;
        if (errno != EINPROGRESS) continue;
        pollfd p{fd.get(), POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (::poll(&p, 1, 1000) == 1 && ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> page_urls(std::string_view bind_address,
                                   const std::vector<platform::InterfaceAddress>& addresses, std::string_view token,
                                   std::string_view scheme) {
    HostPort hp = split_bind(bind_address);
    std::vector<std::string> out;
    bool any4 = hp.host == "0.0.0.0", any6 = hp.host == "::";
    if (!any4 && !any6) {
        out.push_back(url(scheme, hp.host, hp.host.find(':') != std::string::npos, hp.port, token));
        return out;
    }
    // An IPv4 wildcard serves no IPv6 address; the IPv6 one usually serves both.
    for (bool loopback : {false, true})
        for (bool ipv6 : {false, true})
            for (const auto& a : addresses)
                if (a.loopback == loopback && a.ipv6 == ipv6 && (!ipv6 || any6))
                    out.push_back(url(scheme, a.address, a.ipv6, hp.port, token));
    if (out.empty()) out.push_back(url(scheme, "127.0.0.1", false, hp.port, token));
    return out;
}

util::Result<std::string> render_qr(std::string_view text, bool color) {
    std::string data(text);
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                         &QRcode_free);
    if (!code) return util::Error{"could not make a QR code of the URL"};
    constexpr int kMargin = 2;
    const int width = code->width, size = width + 2 * kMargin;
    auto light = [&](int x, int y) {
        x -= kMargin;
        y -= kMargin;
        if (x < 0 || y < 0 || x >= width || y >= width) return true;
        return (code->data[y * width + x] & 1) == 0;
    };
    std::string out;
    for (int y = 0; y < size; y += 2) {
        if (color) out += "\x1b[97;40m";
        for (int x = 0; x < size; ++x) {
            bool top = light(x, y), bottom = y + 1 < size ? light(x, y + 1) : false;
            out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
        }
        if (color) out += "\x1b[0m";
        out += '\n';
    }
    return out;
}

int run(const std::filesystem::path& data_dir, std::string_view bind_address, std::string_view tls_bind_address) {
    std::error_code ec;
    if (std::filesystem::create_directories(data_dir, ec))
        std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all, ec);
    auto token = api::load_or_create_auth_token(data_dir);
    if (!token) {
        std::fprintf(stderr, "Error: %s\n", token.error().message.c_str());
        return 1;
    }
    auto addresses = platform::interface_addresses();
    // The HTTPS address first while something answers there: a secure page can install and be
    // notified, and the token no longer crosses the network readable.
    bool secure = answers(split_bind(tls_bind_address));
    auto urls = page_urls(bind_address, addresses, *token);
    if (secure) {
        auto https = page_urls(tls_bind_address, addresses, *token, "https");
        urls.insert(urls.begin(), https.begin(), https.end());
    }
    bool color = ::isatty(STDOUT_FILENO) && !(std::getenv("NO_COLOR") && *std::getenv("NO_COLOR"));
    auto qr = render_qr(urls.front(), color);
    if (!qr) {
        std::fprintf(stderr, "Error: %s\n", qr.error().message.c_str());
        return 1;
    }
    std::printf("Open the web client on your phone (same network, or a private one such as a VPN):\n\n");
    for (const auto& u : urls) std::printf("  %s\n", u.c_str());
    std::printf("\nOr scan this code of the first address:\n\n%s\n", qr->c_str());
    std::printf("The part after '#' holds the pairing token: the browser keeps it and never sends it in a URL.\n"
                "Anyone who sees it can use the daemon; to change it, delete %s and restart the daemon.\n",
                (data_dir / "pairing-token").c_str());
    if (secure) {
        // The plain address of the first page, for a phone that does not trust the authority yet.
        auto plain = page_urls(bind_address, addresses, "");
        std::string base = plain.front().substr(0, plain.front().find("/app#"));
        std::printf("\nThe https:// addresses need the daemon's certificate authority trusted once on the phone:\n"
                    "  iPhone:  open %s/app/ca.mobileconfig, install the profile (Settings > General > VPN &\n"
                    "           Device Management), then turn it on in Settings > General > About >\n"
                    "           Certificate Trust Settings.\n"
                    "  Android: open %s/app/ca.crt and install it as a CA certificate (Settings > Security >\n"
                    "           Encryption & credentials > Install a certificate).\n",
                    base.c_str(), base.c_str());
    }
    if (!answers(split_bind(bind_address)))
        std::printf("\nNothing answers on port %s yet: start the daemon (scripts/run.sh or the login service).\n",
                    split_bind(bind_address).port.c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace pairing
