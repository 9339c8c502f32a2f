#include "api/web_app.hpp"

#include <string>
#include <string_view>

#include "web/assets.hpp"

namespace api {
namespace {

constexpr std::string_view kPrefix = "/app";

// Only the page's own files run, style and connect; nothing inline, no frames, no forms.
// Pictures picked for a message are previewed from blob: URLs.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Calls f(item) for each comma-separated item of every value of the header.
template <class F>
void for_each_item(const http::fields& headers, http::field name, F&& f) {
    for (auto it = headers.find(name); it != headers.end() && it->name() == name; ++it) {
        std::string_view value = it->value();
        while (!value.empty()) {
            auto comma = value.find(',');
            f(trim(value.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
}

// gzip unless the client did not offer it or gave it (or "*") a quality of zero.
bool accepts_gzip(const http::fields& headers) {
    bool gzip = false, star = false, gzip_named = false;
    for_each_item(headers, http::field::accept_encoding, [&](std::string_view item) {
        auto semi = item.find(';');
        std::string_view coding = trim(item.substr(0, semi));
        bool zero = false;
        if (semi != std::string_view::npos) {
            std::string_view param = trim(item.substr(semi + 1));
            if (param.starts_with("q=") || param.starts_with("Q=")) {
                std::string_view q = param.substr(2);
                zero = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
            }
        }
        if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) {
            gzip_named = true;
            gzip = !zero;
        } else if (coding == "*") {
            star = !zero;
        }
    });
    return gzip || (!gzip_named && star);
}

bool etag_matches(const http::fields& headers, std::string_view etag) {
    bool match = false;
    for_each_item(headers, http::field::if_none_match, [&](std::string_view tag) {
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        if (tag == "*" || tag == etag) match = true;
    });
    return match;
}

void add_common(Response& r) {
    r.headers.emplace_back("content-security-policy", std::string(kPolicy));
    r.headers.emplace_back("x-content-type-options", "nosniff");
    r.headers.emplace_back("referrer-policy", "no-referrer");
    r.headers.emplace_back("cross-origin-opener-policy", "same-origin");
}

Response not_found() {
    Response r;
    r.status = 404;
    r.content_type = "text/plain; charset=utf-8";
    r.body = "Not found";
    r.headers.emplace_back("cache-control", "no-store");
    add_common(r);
    return r;
}

const web::Asset* find_asset(std::string_view name) {
    for (const auto& a : web::assets())
        if (a.name == name) return &a;
    return nullptr;
}

}  // namespace

std::optional<Response> serve_authority(const RequestHead& head, const std::string& ca_cert_pem,
                                        const std::string& mobileconfig) {
    if (head.method != http::verb::get && head.method != http::verb::head) return std::nullopt;
    std::string_view path = head.target.substr(0, head.target.find('?'));
    bool profile = path == "/app/ca.mobileconfig";
    if (!profile && path != "/app/ca.crt") return std::nullopt;
    const std::string& body = profile ? mobileconfig : ca_cert_pem;
    if (body.empty()) return not_found();  // a certificate of the user's own is served: no authority of ours
    Response r;
    // Browsers offer these types for installing rather than showing them.
    r.content_type = profile ? "application/x-apple-aspen-config" : "application/x-x509-ca-cert";
    r.body = body;
    r.headers.emplace_back("content-disposition",
                           profile ? "attachment; filename=\"mosswell-ca.mobileconfig\""
                                   : "attachment; filename=\"mosswell-ca.crt\"");
    r.headers.emplace_back("cache-control", "no-cache");
    add_common(r);
    return r;
}

std::optional<Response> serve_web_app(const RequestHead& head) {
    if (head.method != http::verb::get && head.method != http::verb::head) return std::nullopt;
    std::string_view path = head.target.substr(0, head.target.find('?'));
    if (!path.starts_with(kPrefix)) return std::nullopt;
    std::string_view rest = path.substr(kPrefix.size());
    if (!rest.empty() && rest.front() != '/') return std::nullopt;  // "/apples" is not ours

    const web::Asset* asset = nullptr;
    bool immutable = false;
    bool worker = false;
    if (rest.empty() || rest == "/") {
        asset = find_asset("index.html");
    } else if (rest == "/sw.js" || rest == "/manifest.webmanifest") {
        // At fixed addresses: a browser looks for an update of both there.
        asset = find_asset(rest.substr(1));
        worker = rest == "/sw.js";
    } else {
        rest.remove_prefix(1);
        auto slash = rest.find('/');
        // Assets live only below the current bundle; an older page asks again for its index.
        if (slash != std::string_view::npos && rest.substr(0, slash) == web::bundle()) {
            std::string_view name = rest.substr(slash + 1);
            if (name != "index.html" && name != "sw.js" && name != "manifest.webmanifest") asset = find_asset(name);
            immutable = true;
        }
    }
    if (!asset) return not_found();

    Response r;
    // The page itself is checked every time (cheaply, by its ETag) so that an upgrade shows;
    // the assets' names change with their content, so they are kept for a year.
    r.headers.emplace_back("cache-control", immutable ? "public, max-age=31536000, immutable" : "no-cache");
    r.headers.emplace_back("etag", std::string(asset->etag));
    r.headers.emplace_back("vary", "accept-encoding");
    // The worker lives in /app/ but serves the page at /app itself.
    if (worker) r.headers.emplace_back("service-worker-allowed", "/app");
    add_common(r);
    if (head.headers && etag_matches(*head.headers, asset->etag)) {
        r.status = 304;
        return r;
    }
    r.content_type = asset->content_type;
    if (head.headers && accepts_gzip(*head.headers)) {
        r.headers.emplace_back("content-encoding", "gzip");
        r.body = std::string(asset->gzip);
    } else {
        r.body = std::string(asset->plain);
    }
    return r;
}

}  // namespace api
