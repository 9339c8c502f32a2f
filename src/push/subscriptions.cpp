#include "push/subscriptions.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "push/crypto.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace push {
namespace {

bool loopback_host(std::string_view host) {
    if (host == "localhost") return true;
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(std::string(host), ec);
    return !ec && addr.is_loopback();
}

bool known_event(std::string_view e) {
    auto in = [&](const auto& list) { return std::find(std::begin(list), std::end(list), e) != std::end(list); };
    return in(kDefaultEvents) || in(kOptionalEvents);
}

Subscription read_row(const store::Statement& s) {
    Subscription out;
    out.id = s.column_text(0).value_or("");
    out.endpoint = s.column_text(1).value_or("");
    out.p256dh = s.column_text(2).value_or("");
    out.auth = s.column_text(3).value_or("");
    auto events = nlohmann::json::parse(s.column_text(4).value_or("[]"), nullptr, false);
    if (events.is_array())
        for (const auto& e : events)
            if (e.is_string()) out.events.push_back(e.get<std::string>());
    out.created_at = s.column_text(5).value_or("");
    return out;
}

}  // namespace

bool Subscription::wants(std::string_view event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
}

nlohmann::json to_json(const Subscription& s) {
    return {{"id", s.id},
            {"endpoint", s.endpoint},
            {"keys", {{"p256dh", s.p256dh}, {"auth", s.auth}}},
            {"events", s.events},
            {"createdAt", s.created_at}};
}

util::Result<Endpoint> parse_endpoint(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return util::Error{"not an absolute URL"};
    Endpoint e;
    std::string scheme(parsed->scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    e.host = parsed->host_type() == boost::urls::host_type::ipv6 ? std::string(parsed->host_address())
                                                                 : std::string(parsed->encoded_host());
    if (e.host.empty()) return util::Error{"no host"};
    if (scheme == "https") e.tls = true;
    else if (scheme == "http" && loopback_host(e.host)) e.tls = false;
    else if (scheme == "http") return util::Error{"must be https:// (http:// only for a loopback host)"};
    else return util::Error{"must be an https:// URL"};
    if (parsed->has_userinfo()) return util::Error{"must not carry a user name"};
    std::string default_port = e.tls ? "443" : "80";
    e.port = parsed->has_port() ? std::string(parsed->port()) : default_port;
    if (e.port.empty()) e.port = default_port;
    e.target = std::string(parsed->encoded_path());
    if (e.target.empty()) e.target = "/";
    if (parsed->has_query()) e.target += "?" + std::string(parsed->encoded_query());
    e.host_header = std::string(parsed->encoded_host_and_port());
    std::string host_text = e.host_header;
    if (!parsed->has_port() || e.port == default_port) host_text = std::string(parsed->encoded_host_address());
    std::transform(host_text.begin(), host_text.end(), host_text.begin(), [](unsigned char c) { return std::tolower(c); });
    e.origin = scheme + "://" + host_text;
    return e;
}

util::Result<Subscription> parse_subscription(const nlohmann::json& body) {
    if (!body.is_object()) return util::Error{"expected a subscription object"};
    Subscription s;
    auto endpoint = body.find("endpoint");
    if (endpoint == body.end() || !endpoint->is_string()) return util::Error{"endpoint: expected a URL string"};
    s.endpoint = endpoint->get<std::string>();
    if (s.endpoint.size() > 2048) return util::Error{"endpoint: longer than 2048 bytes"};
    if (auto e = parse_endpoint(s.endpoint); !e) return util::Error{"endpoint: " + e.error().message};

    auto keys = body.find("keys");
    if (keys == body.end() || !keys->is_object()) return util::Error{"keys: expected an object with p256dh and auth"};
    auto text = [&](const char* name) -> std::optional<std::string> {
        auto it = keys->find(name);
        if (it == keys->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto p256dh = text("p256dh");
    auto auth = text("auth");
    if (!p256dh) return util::Error{"keys.p256dh: expected a base64url string"};
    if (!auth) return util::Error{"keys.auth: expected a base64url string"};
    auto point = from_base64url(*p256dh);
    if (!point || point->size() != 65) return util::Error{"keys.p256dh: expected 65 bytes (an uncompressed P-256 point)"};
    if (auto key = public_key(*point); !key) return util::Error{"keys.p256dh: not a point on P-256"};
    auto secret = from_base64url(*auth);
    if (!secret || secret->size() != 16) return util::Error{"keys.auth: expected 16 bytes"};
    // Kept in one spelling, so that the same keys compare equal.
    s.p256dh = base64url(*point);
    s.auth = base64url(*secret);

    s.events.assign(std::begin(kDefaultEvents), std::end(kDefaultEvents));
    if (auto events = body.find("events"); events != body.end() && !events->is_null()) {
        if (!events->is_array()) return util::Error{"events: expected an array of event names"};
        s.events.clear();
        for (const auto& e : *events) {
            if (!e.is_string() || !known_event(e.get<std::string>()))
                return util::Error{"events: unknown event " + e.dump() + "; known: approval.requested, "
                                   "session.attention, session.turn, run.finished"};
            if (!s.wants(e.get<std::string>())) s.events.push_back(e.get<std::string>());
        }
    }
    return s;
}

util::Result<Saved> save(store::Pool& pool, Subscription s) {
    auto lease = pool.acquire();
    if (!lease) return lease.error();
    std::string events = nlohmann::json(s.events).dump();
    {
        auto stmt = (*lease)->prepare(
            "UPDATE push_subscriptions SET p256dh = ?, auth = ?, events = ? WHERE endpoint = ? "
            "RETURNING id, endpoint, p256dh, auth, events, created_at");
        if (!stmt) return stmt.error();
        stmt->bind(1, s.p256dh).bind(2, s.auth).bind(3, events).bind(4, s.endpoint);
        auto row = stmt->step();
        if (!row) return row.error();
        if (*row) return Saved{read_row(*stmt), false};
    }
    s.id = util::uuid_v4();
    s.created_at = util::format_rfc3339_z(util::now());
    auto stmt = (*lease)->prepare(
        "INSERT INTO push_subscriptions (id, endpoint, p256dh, auth, events, created_at) VALUES (?, ?, ?, ?, ?, ?)");
    if (!stmt) return stmt.error();
    stmt->bind(1, s.id).bind(2, s.endpoint).bind(3, s.p256dh).bind(4, s.auth).bind(5, events).bind(6, s.created_at);
    if (auto r = stmt->run(); !r) return r.error();
    return Saved{std::move(s), true};
}

util::Result<std::vector<Subscription>> list(store::Pool& pool) {
    auto lease = pool.acquire();
    if (!lease) return lease.error();
    auto stmt = (*lease)->prepare(
        "SELECT id, endpoint, p256dh, auth, events, created_at FROM push_subscriptions ORDER BY created_at, id");
    if (!stmt) return stmt.error();
    std::vector<Subscription> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return row.error();
        if (!*row) break;
        out.push_back(read_row(*stmt));
    }
    return out;
}

util::Result<bool> remove(store::Pool& pool, const std::string& id, std::optional<std::string> endpoint) {
    auto lease = pool.acquire();
    if (!lease) return lease.error();
    auto stmt = (*lease)->prepare("DELETE FROM push_subscriptions WHERE id = ? AND (?2 IS NULL OR endpoint = ?2)");
    if (!stmt) return stmt.error();
    stmt->bind(1, id).bind(2, endpoint);
    auto changed = stmt->run();
    if (!changed) return changed.error();
    return *changed > 0;
}

}  // namespace push
