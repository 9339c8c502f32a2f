#include "relay/forward.hpp"

#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/url/parse.hpp>

#include "util/text.hpp"

namespace relay {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool needs_escape(unsigned char c) {
    if (c <= 0x20 || c >= 0x7F) return true;
    switch (c) {
        case '"': case '<': case '>': case '`': case '{': case '}': case '\\': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// One relayed call, shared by the task that runs the router (on a request loop) and the one that
// waits for it (on the relay's strand), so that an answer coming after the limit has somewhere
// to land. The answer is set on the strand; the request's parts are only read once set.
struct Call {
    explicit Call(const asio::any_io_executor& strand) : done(strand) {}
    std::string method_text;
    std::string target;
    http::fields headers;
    std::optional<std::string> body;
    asio::steady_timer done;
    std::optional<api::Response> response;
};

// The router's side of a call: the request through the relay door, the answer handed back to
// the waiting side's strand.
awaitable<void> run_call(std::shared_ptr<const api::Router> router, std::shared_ptr<Call> call) {
    api::RequestHead head;
    head.method = http::string_to_verb(call->method_text);
    head.method_text = call->method_text;
    head.target = call->target;
    head.headers = &call->headers;
    head.door = api::Door::Relay;
    api::BodySource body = [call]() -> awaitable<api::BodyResult> {
        api::BodyResult result;
        if (call->body && call->body->size() > api::kBodyLimit) {
            result.kind = api::BodyResult::Kind::TooLarge;
            co_return result;
        }
        if (call->body) result.body = std::move(*call->body);
        co_return result;
    };
    api::Response response = co_await router->handle(head, body);
    asio::post(call->done.get_executor(), [call, response = std::move(response)]() mutable {
        call->response = std::move(response);
        call->done.cancel();
    });
}

}  // namespace

util::Result<std::string> encode_target(std::string_view target) {
    if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        auto c = static_cast<unsigned char>(target[i]);
        bool stray_percent = c == '%' && !(i + 2 < target.size() && is_hex(target[i + 1]) && is_hex(target[i + 2]));
        if (needs_escape(c) || stray_percent) {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (auto parsed = boost::urls::parse_origin_form(out); !parsed)
        return util::Error{"invalid URL: " + parsed.error().message()};
    return out;
}

awaitable<std::string> forward(std::shared_ptr<const api::Router> router, asio::any_io_executor loop,
                               RelayRequest request, std::chrono::milliseconds limit) {
    auto target = encode_target(request.path);
    if (!target) co_return failure_frame(request.request_id, "relayed request for " + request.path + ": " +
                                                                 target.error().message);
    auto call = std::make_shared<Call>(co_await asio::this_coro::executor);
    call->method_text = std::move(request.method);
    call->target = std::move(*target);
    // The header a client of the API would send with a body: its type.
    if (request.body) {
        call->headers.set(http::field::content_type, "application/json");
        call->body = std::move(request.body);
    }
    call->done.expires_after(limit);
    // The method, target and headers are read by the router's task only, until it answers.
    asio::co_spawn(loop, run_call(std::move(router), call), asio::detached);

    if (!call->response) co_await call->done.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!call->response)
        co_return failure_frame(request.request_id, "relayed " + call->method_text + " " + call->target +
                                                        ": no answer within " + std::to_string(limit.count() / 1000) +
                                                        " s");
    const auto& r = *call->response;
    // A HEAD answer has no body on the wire.
    std::string_view body = call->method_text == "HEAD" ? std::string_view() : r.body_view();
    co_return response_frame(request.request_id, r.status,
                             util::is_valid_utf8(body) ? std::string(body) : util::to_utf8_lossy(body));
}

}  // namespace relay
