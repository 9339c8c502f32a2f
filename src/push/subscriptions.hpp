#pragma once
// The devices that asked for pushes: a browser's subscription (its push service's endpoint and the
// keys a message is encrypted to), the events it wants, and where they are kept in the store.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store.hpp"
#include "util/result.hpp"

namespace push {

// Every device gets these; the others only when it asks for them.
inline constexpr std::string_view kDefaultEvents[] = {"approval.requested", "session.attention"};
inline constexpr std::string_view kOptionalEvents[] = {"session.turn", "run.finished"};

struct Subscription {
    std::string id;
    std::string endpoint;
    std::string p256dh;  // base64url, as the browser gave it
    std::string auth;    // base64url
    std::vector<std::string> events;
    std::string created_at;

    bool wants(std::string_view event) const;
};
nlohmann::json to_json(const Subscription& s);

// Where a request for this endpoint goes.
struct Endpoint {
    bool tls = true;
    std::string host;  // without brackets for an IPv6 address
    std::string port;
    std::string target;  // path and query
    std::string host_header;  // host[:port], an IPv6 address in brackets
    std::string origin;       // scheme://host[:port], the token's audience
};
// https://, or http:// to a loopback host (a push service on this machine).
util::Result<Endpoint> parse_endpoint(std::string_view url);

// The browser's subscription object ({endpoint, keys: {p256dh, auth}}, and optionally `events`),
// checked: a usable endpoint, p256dh a point on P-256, auth 16 bytes, events ones this daemon sends.
// The error text says what is wrong.
util::Result<Subscription> parse_subscription(const nlohmann::json& body);

// Kept in the store's push_subscriptions table.
struct Saved {
    Subscription subscription;
    bool created = false;  // false: the endpoint was known, its keys and events replaced
};
util::Result<Saved> save(store::Pool& pool, Subscription s);
util::Result<std::vector<Subscription>> list(store::Pool& pool);
// Whether one was removed. `endpoint`, when given, must match too: a subscription saved again since
// the push failed is kept.
util::Result<bool> remove(store::Pool& pool, const std::string& id, std::optional<std::string> endpoint = {});

}  // namespace push
