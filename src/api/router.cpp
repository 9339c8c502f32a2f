#include "api/router.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "api/auth.hpp"
#include "api/extract.hpp"
#include "api/json_body.hpp"
#include "api/web_app.hpp"
#include "util/text.hpp"

namespace api {
namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";
constexpr std::size_t kJsonDepthLimit = 128;

std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.empty() || path.front() != '/') return out;
    path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_json_content_type(const http::fields& headers) {
    auto it = headers.find(http::field::content_type);
    if (it == headers.end()) return false;
    std::string mime = lower_ascii(trim_ows(it->value().substr(0, it->value().find(';'))));
    auto slash = mime.find('/');
    if (slash == std::string::npos) return false;
    std::string_view type = std::string_view(mime).substr(0, slash);
    std::string_view subtype = std::string_view(mime).substr(slash + 1);
    if (type != "application") return false;
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

void line_column(std::string_view text, std::size_t pos, std::size_t& line, std::size_t& column) {
    line = 1;
    column = 0;
    for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
}

// Position just past the bracket that exceeds the nesting limit, if any.
std::optional<std::size_t> nesting_overflow(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kJsonDepthLimit) return i + 1;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

}  // namespace

// Builds only what a handler can read: the top-level members named in `members` (all when it is
// empty), and of a member or top level that is an array or object only its type, empty, unless
// the member is named "<name>{}" (a small nested record the handler reads whole). The
// tree then stays small whatever the body holds, while parse errors are those of the full parse.
std::optional<Response> parse_json_body(std::string_view text, nlohmann::json& out,
                                        const std::vector<std::string>& members) {
    std::size_t line, column;
    if (auto overflow = nesting_overflow(text)) {
        line_column(text, *overflow, line, column);
        return text_response(400, fmt::format("Failed to parse the request body as JSON: recursion limit "
                                              "exceeded at line {} column {}",
                                              line, column));
    }
    try {
        using Event = nlohmann::json::parse_event_t;
        bool top_is_object = false;
        bool whole = false;  // inside a member named "<name>{}": kept with all it holds
        auto keep = [&](int depth, Event event, nlohmann::json& parsed) {
            if (depth == 0) {
                if (event == Event::object_start) top_is_object = true;
                return true;
            }
            if (!top_is_object) return false;
            if (depth > 1) return whole;
            if (event == Event::key && !members.empty()) {
                const auto& key = parsed.get_ref<const std::string&>();
                whole = std::find(members.begin(), members.end(), key + "{}") != members.end();
                return whole || std::find(members.begin(), members.end(), key) != members.end();
            }
            return true;
        };
        out = nlohmann::json::parse(text, keep);
        // The parser takes a NUL byte for the end of its input, so a document followed by one
        // and anything after it would pass as whole; a raw NUL is never valid JSON.
        if (auto nul = text.find('\0'); nul != std::string_view::npos) {
            out = nullptr;
            line_column(text, nul, line, column);
            return text_response(400, fmt::format("Failed to parse the request body as JSON: syntax error while "
                                                  "parsing value - unexpected NUL byte; expected end of input "
                                                  "at line {} column {}",
                                                  line, column + 1));
        }
        return std::nullopt;
    } catch (const nlohmann::json::parse_error& e) {
        std::string what = e.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: <reason>"
        auto colon = what.find(": ", what.find("parse error"));
        std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
        line_column(text, e.byte == 0 ? 0 : e.byte - 1, line, column);
        if (e.byte > 0) ++column;
        return text_response(
            400, fmt::format("Failed to parse the request body as JSON: {} at line {} column {}", reason, line, column));
    } catch (const nlohmann::json::out_of_range& e) {
        // A number too large for a double (1e400): valid JSON text, but no value to hold it. Left
        // uncaught, it ended the connection without an answer. The parser names the number
        // ("number overflow parsing '1e400'"); the position is just past its first occurrence.
        std::string what = e.what();
        auto open = what.find('\'');
        auto close = open == std::string::npos ? std::string::npos : what.find('\'', open + 1);
        std::size_t end = 0;
        if (close != std::string::npos) {
            auto literal = std::string_view(what).substr(open + 1, close - open - 1);
            auto at = text.find(literal);
            if (at != std::string_view::npos) end = at + literal.size();
        }
        line_column(text, end, line, column);
        return text_response(
            400, fmt::format("Failed to parse the request body as JSON: number out of range at line {} column {}",
                             line, column));
    }
}

namespace {

void add_cors(Response& r) {
    r.headers.reserve(r.headers.size() + 3);
    r.headers.emplace_back("access-control-allow-origin", "*");
    r.headers.emplace_back("access-control-expose-headers", "*");
    bool merged = false;
    for (auto& [name, value] : r.headers) {
        if (name == "vary") {
            value += ", ";
            value += kVary;
            merged = true;
        }
    }
    if (!merged) r.headers.emplace_back("vary", std::string(kVary));
}

}  // namespace

Router::Router(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

void Router::add(http::verb method, std::string pattern, BodyKind body, Handler handler,
                 std::vector<std::string> members) {
    std::vector<std::string> segments;
    for (auto s : split_path(pattern)) segments.emplace_back(s);
    Route* route = nullptr;
    for (auto& r : routes_)
        if (r.segments == segments) route = &r;
    if (!route) {
        routes_.push_back(Route{std::move(segments), {}, {}});
        route = &routes_.back();
    }
    route->endpoints.push_back(Endpoint{method, body, std::move(handler), std::move(members)});
    std::string name(http::to_string(method));
    route->allow += route->allow.empty() ? name : "," + name;
    if (method == http::verb::get) route->allow += ",HEAD";
}

const Router::Route* Router::match(std::string_view path, std::vector<std::string>& raw_params) const {
    auto segments = split_path(path);
    for (const auto& r : routes_) {
        if (r.segments.size() != segments.size()) continue;
        raw_params.clear();
        bool ok = true;
        for (std::size_t i = 0; i < segments.size() && ok; ++i) {
            const auto& pattern = r.segments[i];
            if (!pattern.empty() && pattern.front() == ':') {
                if (segments[i].empty()) ok = false;
                else raw_params.emplace_back(segments[i]);
            } else {
                ok = pattern == segments[i];
            }
        }
        if (ok) return &r;
    }
    return nullptr;
}

boost::asio::awaitable<Response> Router::handle(const RequestHead& head, const BodySource& body) const {
    // The web client's page and files are public: a browser fetches them before it has the
    // token, which the page then sends with every API request.
    if (auto file = serve_authority(head, state_->tls_authority_pem, state_->tls_mobileconfig))
        co_return std::move(*file);
    if (auto page = serve_web_app(head)) co_return std::move(*page);
    if (hook_ && head.target.starts_with(kHookPrefix)) {
        std::string_view secret = head.target.substr(kHookPrefix.size());
        secret = secret.substr(0, secret.find('?'));
        // Named, not temporaries of the co_await expression (GCC 12 destroys those twice).
        auto state = state_;
        auto answer = hook_(state, head, secret, body);
        co_return co_await std::move(answer);
    }
    if (channel_ && head.target.starts_with(kChannelPrefix)) {
        auto state = state_;
        auto answer = channel_(state, head, head.target.substr(kChannelPrefix.size()), body);
        co_return co_await std::move(answer);
    }
    if (head.door == Door::Http) {
        if (auto rejected = require_auth(*state_, head.authorization)) co_return std::move(*rejected);
    }
    if (head.method == http::verb::options) {
        Response r;
        r.headers = {{"access-control-allow-origin", "*"},
                     {"access-control-allow-methods", "*"},
                     {"access-control-allow-headers", "*"},
                     {"vary", std::string(kVary)}};
        co_return r;
    }
    Response r = co_await route(head, body);
    // The relay carries one whole answer per request: a streamed one would arrive empty.
    if (r.stream && head.door == Door::Relay)
        r = error_response(400, "this route streams its answer, which the relay cannot carry: use GET /events");
    add_cors(r);
    co_return r;
}

boost::asio::awaitable<Response> Router::route(const RequestHead& head, const BodySource& body) const {
    Request req;
    req.method = head.method;
    req.headers = head.headers;
    req.door = head.door;
    req.hold = head.hold;
    std::string_view target = head.target;
    if (!target.starts_with('/')) {
        // Absolute form: keep only path and query.
        auto url = boost::urls::parse_absolute_uri(target);
        if (!url) co_return text_response(400, "");
        req.path = url->encoded_path();
        if (req.path.empty()) req.path = "/";
        req.query = url->encoded_query();
    } else {
        auto q = target.find('?');
        req.path = target.substr(0, q);
        if (q != std::string_view::npos) req.query = target.substr(q + 1);
    }

    std::vector<std::string> raw_params;
    const Route* route = match(req.path, raw_params);
    if (!route) co_return text_response(404, "");

    const Endpoint* endpoint = nullptr;
    for (const auto& e : route->endpoints) {
        if (e.method == head.method || (head.method == http::verb::head && e.method == http::verb::get)) {
            endpoint = &e;
            break;
        }
    }
    if (!endpoint || head.method == http::verb::unknown) {
        Response r = text_response(405, "");
        r.headers.emplace_back("allow", route->allow);
        co_return r;
    }

    std::size_t param_index = 0;
    for (const auto& seg : route->segments) {
        if (seg.empty() || seg.front() != ':') continue;
        std::string decoded = percent_decode(raw_params[param_index++]);
        if (!util::is_valid_utf8(decoded))
            co_return text_response(400, fmt::format("Invalid URL: Invalid UTF-8 in `{}`", seg.substr(1)));
        req.params.push_back(std::move(decoded));
    }

    if (endpoint->body == BodyKind::Json) {
        if (!is_json_content_type(*head.headers))
            co_return text_response(415, "Expected request with `Content-Type: application/json`");
        BodyResult got = co_await body();
        if (got.kind == BodyResult::Kind::TooLarge)
            co_return text_response(413, "Failed to buffer the request body: length limit exceeded");
        if (got.kind == BodyResult::Kind::Failed)
            co_return text_response(400, "Failed to buffer the request body: " + got.reason);
        auto rejected = parse_json_body(got.body, req.body, endpoint->members);
        // The text is no longer needed while the handler runs (and waits for the store).
        std::string().swap(got.body);
        if (rejected) co_return std::move(*rejected);
    }
    co_return co_await endpoint->handler(state_, req);
}

}  // namespace api
