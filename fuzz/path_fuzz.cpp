// Request targets through the router: origin and absolute forms, route matching and the
// percent-decoding of path parameters. A handler sees exactly the decoded segments, all UTF-8.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "api/extract.hpp"
#include "api/router.hpp"
#include "fuzz_check.hpp"
#include "util/text.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

struct Seen {
    std::string pattern;
    std::vector<std::string> params;
};

std::vector<std::string_view> segments_of(std::string_view path) {
    std::vector<std::string_view> out;
    path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        path.remove_prefix(slash + 1);
    }
}

constexpr http::verb kMethods[] = {http::verb::get,     http::verb::post, http::verb::delete_, http::verb::head,
                                   http::verb::options, http::verb::put,  http::verb::patch,   http::verb::unknown};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const http::verb method = kMethods[data[0] % std::size(kMethods)];
    auto rest = fuzz_text(data + 1, size - 1);
    auto nl = rest.find('\n');
    std::string target(rest.substr(0, nl));
    std::string body(nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1));

    auto state = std::make_shared<AppState>();
    state->auth_token = "token";
    api::Router router(state);
    std::optional<Seen> seen;
    auto add = [&](http::verb m, std::string pattern, api::BodyKind kind) {
        router.add(m, pattern, kind,
                   [&seen, pattern](std::shared_ptr<AppState>, api::Request& req) -> asio::awaitable<api::Response> {
                       seen = Seen{pattern, req.params};
                       co_return api::json_response(200, req.params);
                   });
    };
    add(http::verb::get, "/status", api::BodyKind::None);
    add(http::verb::get, "/sessions/:id/messages", api::BodyKind::None);
    add(http::verb::post, "/sessions/:id/messages", api::BodyKind::Json);
    add(http::verb::get, "/tasks/:id", api::BodyKind::None);
    add(http::verb::patch, "/tasks/:id", api::BodyKind::Json);
    add(http::verb::delete_, "/tasks/:id", api::BodyKind::None);
    add(http::verb::get, "/repos/:owner/:name/diff", api::BodyKind::None);

    http::fields headers;
    headers.set(http::field::content_type, "application/json");
    api::RequestHead head;
    head.method = method;
    head.method_text = http::to_string(method);
    head.target = target;
    head.headers = &headers;
    head.authorization = "Bearer token";
    api::BodySource source = [&]() -> asio::awaitable<api::BodyResult> {
        api::BodyResult result;
        result.body = body;
        co_return result;
    };

    asio::io_context io;
    std::optional<api::Response> answer;
    asio::co_spawn(io, router.handle(head, source), [&](std::exception_ptr e, api::Response r) {
        FUZZ_CHECK(!e);
        answer = std::move(r);
    });
    io.run();
    FUZZ_CHECK(answer.has_value());

    if (!seen) {
        // Only the web client's own files are served without the token.
        bool web_app = std::string_view(target).starts_with("/app") &&
                       (method == http::verb::get || method == http::verb::head);
        FUZZ_CHECK(answer->status != 200 || method == http::verb::options || web_app);
        return 0;
    }
    FUZZ_CHECK(answer->status == 200);
    for (const auto& p : seen->params) FUZZ_CHECK(util::is_valid_utf8(p));
    if (!target.starts_with('/')) return 0;  // absolute form: the URL parser picks the path
    auto path = std::string_view(target).substr(0, target.find('?'));
    auto got = segments_of(path);
    auto want = segments_of(seen->pattern);
    FUZZ_CHECK(got.size() == want.size());
    std::size_t k = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (want[i].starts_with(':')) {
            FUZZ_CHECK(!got[i].empty());
            FUZZ_CHECK(k < seen->params.size() && seen->params[k++] == api::percent_decode(got[i]));
        } else {
            FUZZ_CHECK(got[i] == want[i]);
        }
    }
    FUZZ_CHECK(k == seen->params.size());
    return 0;
}
