#pragma once
// The route table and the layers every request passes: authentication, then CORS, then route
// matching with the method check, then body extraction and the handler.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include "api/hold.hpp"
#include "api/response.hpp"
#include "app_state.hpp"

namespace api {

namespace http = boost::beast::http;

inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// Who brought a request in. The HTTP door checks the pairing token of every request; the relay
// door is authenticated by its connection (the relay accepted the daemon's token when it opened
// it), so its requests carry none.
enum class Door { Http, Relay };

struct Request {
    http::verb method = http::verb::get;
    std::string path;                 // raw path, without the query
    std::string query;                // raw query string, without '?'
    std::vector<std::string> params;  // percent-decoded path parameters, in order
    const http::fields* headers = nullptr;
    nlohmann::json body;              // the parsed body of a JSON route
    Door door = Door::Http;
    std::shared_ptr<Hold> hold;       // null when the door cannot end a wait (the relay)
};

using Handler = std::function<boost::asio::awaitable<Response>(std::shared_ptr<AppState>, Request&)>;

enum class BodyKind { None, Json };

// How the server hands over the request body, read only when a route asks for it.
struct BodyResult {
    enum class Kind { Ok, TooLarge, Failed } kind = Kind::Ok;
    std::string body;
    std::string reason;  // for Failed
};
using BodySource = std::function<boost::asio::awaitable<BodyResult>()>;

// A request as a door hands it over: its head, parsed, and who sent it; the body comes separately,
// read only when a route asks for it.
struct RequestHead {
    http::verb method = http::verb::unknown;
    std::string_view method_text;
    std::string_view target;
    const http::fields* headers = nullptr;
    // The first authorization value exactly as sent (the parser trims trailing white space).
    std::optional<std::string_view> authorization;
    // The peer connected over the loopback interface. Only the server sets it: a request made
    // any other way (relayed) never counts as local.
    bool peer_loopback = false;
    Door door = Door::Http;
    std::shared_ptr<Hold> hold;
};

// Agents call their permission hook at this prefix followed by the run's secret; the route
// takes no bearer token (see permission_hook).
inline constexpr std::string_view kHookPrefix = "/hooks/permission-request/";
using HookHandler = std::function<boost::asio::awaitable<Response>(std::shared_ptr<AppState>, const RequestHead&,
                                                                   std::string_view secret, const BodySource&)>;

// The pieces installed into the agents call this prefix followed by "<agent>/<event>", before
// the token check (see agent_channel).
inline constexpr std::string_view kChannelPrefix = "/agent-channel/";

class Router {
public:
    explicit Router(std::shared_ptr<AppState> state);

    // `members`: for a JSON route, the top-level members its handler reads; the others are not
    // kept. Empty: all are kept. A nested member is kept whole only when named "<name>{}".
    void add(http::verb method, std::string pattern, BodyKind body, Handler handler,
             std::vector<std::string> members = {});

    void set_hook(HookHandler hook) { hook_ = std::move(hook); }
    // The handler gets the rest of the path after the channel prefix.
    void set_channel(HookHandler channel) { channel_ = std::move(channel); }

    // The one way in, for both doors: the web client's files, the agents' hook and channel, then (HTTP door)
    // the token check, CORS and the route. `body` is called at most once. Runs on the loop the
    // door chose; a held request waits there.
    boost::asio::awaitable<Response> handle(const RequestHead& head, const BodySource& body) const;

private:
    struct Endpoint {
        http::verb method;
        BodyKind body;
        Handler handler;
        std::vector<std::string> members;
    };
    struct Route {
        std::vector<std::string> segments;  // ":name" marks a parameter
        std::vector<Endpoint> endpoints;
        std::string allow;
    };

    boost::asio::awaitable<Response> route(const RequestHead& head, const BodySource& body) const;
    const Route* match(std::string_view path, std::vector<std::string>& raw_params) const;

    std::shared_ptr<AppState> state_;
    std::vector<Route> routes_;
    HookHandler hook_;
    HookHandler channel_;
};

// The daemon's route table over the shared state.
std::shared_ptr<Router> build_router(std::shared_ptr<AppState> state);

}  // namespace api
