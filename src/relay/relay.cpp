#include "relay/relay.hpp"

#include <openssl/ssl.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "logging.hpp"
#include "relay/forward.hpp"
#include "relay/frames.hpp"
#include "util/blocking.hpp"
#include "util/home.hpp"
#include "util/text.hpp"

namespace relay {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::awaitable;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::string_view kTarget = "mosswell_daemon::relay";
constexpr auto kRetryDelay = std::chrono::seconds(5);
constexpr auto kInvalidUrlDelay = std::chrono::seconds(10);
// The time limits of a connection, in one place. The opening handshake (look-up, TCP, TLS and the
// upgrade together) must be done within kOpeningLimit: a relay that accepts the connection and
// never answers would otherwise hold the loop for good. Each answer must be taken by the relay
// within kWriteLimit: one that stopped reading is left, as a silent client is by the HTTP server.
constexpr auto kOpeningLimit = std::chrono::seconds(30);
constexpr auto kWriteLimit = std::chrono::seconds(30);

// The handshake's parts, taken from the connection URL.
struct Opening {
    bool tls = false;
    bool supported = false;  // ws or wss
    std::string scheme;
    std::string host;         // to connect to (IPv6 without brackets)
    std::string port;
    std::string host_header;  // as written in the URL
    std::string target;
    std::optional<std::string> authorization;
};

bool valid_header_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

util::Result<Opening> opening_request(std::string_view url, std::string_view token) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return util::Error{"URL error: " + parsed.error().message()};
    const auto& u = *parsed;
    if (!u.has_authority() || u.encoded_host().empty()) return util::Error{"URL error: no host name in the URL"};
    Opening o;
    o.scheme = std::string(u.scheme());
    o.supported = u.scheme_id() == boost::urls::scheme::ws || u.scheme_id() == boost::urls::scheme::wss;
    o.tls = u.scheme_id() == boost::urls::scheme::wss;
    o.host = u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.encoded_host_address())
                                                            : std::string(u.host_address());
    o.port = u.has_port() ? std::string(u.port()) : (o.tls ? "443" : "80");
    o.host_header = std::string(u.encoded_host_and_port());
    o.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) o.target += "?" + std::string(u.encoded_query());
    std::string auth = "Bearer " + std::string(token);
    if (valid_header_value(auth)) o.authorization = std::move(auth);
    return o;
}

// Outgoing frames of one connection. Lives on the connection's strand; producers post to it, so
// pushing never blocks and each producer's frames keep their order.
struct Outbox {
    explicit Outbox(const asio::any_io_executor& strand) : strand(strand), wake(strand) {}
    asio::any_io_executor strand;
    asio::steady_timer wake;
    std::deque<std::string> frames;
    bool open = true;  // false once the connection ended or a send failed
};

void push(std::shared_ptr<Outbox> outbox, std::string frame) {
    auto& strand = outbox->strand;
    asio::post(strand, [outbox = std::move(outbox), frame = std::move(frame)]() mutable {
        if (!outbox->open) {  // answers for a dead connection are dropped
            logging::debug(kTarget, "relay answer dropped", {{"reason", "its connection has ended"}});
            return;
        }
        outbox->frames.push_back(std::move(frame));
        outbox->wake.cancel();
    });
}

// Where relayed requests go: the router, run on the request loops in turn, as connections are.
struct Requests {
    std::shared_ptr<const api::Router> router;
    std::vector<asio::any_io_executor> loops;
    std::size_t next = 0;  // on the relay's strand

    const asio::any_io_executor& pick() { return loops[next++ % loops.size()]; }
};

// Each relayed request waited for on a strand of its own, so that a slow one holds up no other.
awaitable<void> forward_one(std::shared_ptr<const api::Router> router, asio::any_io_executor loop,
                            RelayRequest request, std::shared_ptr<Outbox> outbox) {
    auto frame = co_await forward(std::move(router), std::move(loop), std::move(request));
    push(std::move(outbox), std::move(frame));
}

template <class Ws>
awaitable<void> writer(std::shared_ptr<Ws> ws, std::shared_ptr<Outbox> outbox) {
    ws->text(true);
    for (;;) {
        while (outbox->open && outbox->frames.empty()) {
            outbox->wake.expires_at(std::chrono::steady_clock::time_point::max());
            co_await outbox->wake.async_wait(use_tuple);
        }
        if (!outbox->open) co_return;
        std::string frame = std::move(outbox->frames.front());
        outbox->frames.pop_front();
        asio::steady_timer guard(outbox->strand, kWriteLimit);
        guard.async_wait([ws](beast::error_code ec) {
            if (!ec) beast::get_lowest_layer(*ws).close();  // ends the receive loop too
        });
        auto [ec, n] = co_await ws->async_write(asio::buffer(frame), use_tuple);
        guard.cancel();
        if (ec) {
            outbox->open = false;
            outbox->frames.clear();
            co_return;
        }
    }
}

void dispatch(std::string_view text, const asio::any_io_executor& io, Requests& requests,
              const std::shared_ptr<Outbox>& outbox) {
    std::string why;
    auto relayed = parse_request(text, &why);
    if (!relayed) {
        if (logging::enabled(logging::Level::Debug, kTarget))
            logging::debug(kTarget, "relay frame dropped", {{"reason", why}, {"bytes", std::to_string(text.size())}});
        return;
    }
    auto strand = asio::make_strand(io);
    asio::co_spawn(strand, forward_one(requests.router, requests.pick(), std::move(*relayed), outbox), asio::detached);
}

// Receives until the connection ends; the writer runs beside it.
template <class Ws>
awaitable<void> serve(const std::shared_ptr<Ws>& ws, const asio::any_io_executor& io, Requests& requests) {
    logging::info(kTarget, "Mosswell relay connected");
    auto strand = co_await asio::this_coro::executor;
    auto outbox = std::make_shared<Outbox>(strand);
    asio::co_spawn(strand, writer(ws, outbox), asio::detached);

    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
        if (ec) break;
        if (ws->got_text()) {
            auto data = buffer.cdata();
            dispatch(std::string_view(static_cast<const char*>(data.data()), data.size()), io, requests, outbox);
        } else {
            logging::debug(kTarget, "relay frame dropped",
                           {{"reason", "binary frame"}, {"bytes", std::to_string(buffer.size())}});
        }
        buffer.consume(buffer.size());
    }

    // Stop the writer at once; whatever is still queued is lost.
    outbox->open = false;
    outbox->frames.clear();
    outbox->wake.cancel();
    beast::get_lowest_layer(*ws).close();
    logging::warn(kTarget, "Mosswell relay disconnected");
}

std::string timed_out(const char* stage) {
    return std::string("timed out: ") + stage + " not done within " + std::to_string(kOpeningLimit.count()) +
           " s of the connection attempt";
}

template <class Ws>
awaitable<util::Status> handshake(Ws& ws, const Opening& o) {
    auto executor = co_await asio::this_coro::executor;
    auto deadline = std::chrono::steady_clock::now() + kOpeningLimit;
    auto resolver = std::make_shared<tcp::resolver>(executor);
    // The look-up cannot be bounded by the stream: a timer cancels it.
    asio::steady_timer lookup_limit(executor, deadline);
    auto lookup_expired = std::make_shared<bool>(false);
    lookup_limit.async_wait([resolver, lookup_expired](beast::error_code ec) {
        if (ec) return;
        *lookup_expired = true;
        resolver->cancel();
    });
    auto [rec, endpoints] = co_await resolver->async_resolve(o.host, o.port, use_tuple);
    lookup_limit.cancel();
    if (*lookup_expired) co_return util::Error{timed_out("the host name look-up")};
    if (rec) co_return util::Error{"IO error: " + rec.message()};
    // TCP, TLS and the upgrade all run on this stream, so one deadline bounds them together.
    auto& lowest = beast::get_lowest_layer(ws);
    lowest.expires_at(deadline);
    auto [cec, ep] = co_await lowest.async_connect(endpoints, use_tuple);
    if (cec == beast::error::timeout) co_return util::Error{timed_out("the TCP connection")};
    if (cec) co_return util::Error{"IO error: " + cec.message()};

    if constexpr (!std::is_same_v<typename Ws::next_layer_type, beast::tcp_stream>) {
        auto& tls = ws.next_layer();
        beast::error_code ec;
        asio::ip::make_address(o.host, ec);
        if (ec) {
            // Server name only for host names, never for address literals.
            if (!SSL_set_tlsext_host_name(tls.native_handle(), o.host.c_str()))
                co_return util::Error{"TLS error: cannot set the server name"};
        }
        tls.set_verify_mode(ssl::verify_peer);
        tls.set_verify_callback(ssl::host_name_verification(o.host));
        std::tie(ec) = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
        if (ec == beast::error::timeout) co_return util::Error{timed_out("the TLS handshake")};
        if (ec) co_return util::Error{"TLS error: " + ec.message()};
    }

    auto authorization = o.authorization;
    ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
        if (authorization) req.set(http::field::authorization, *authorization);
    }));
    websocket::response_type response;
    auto [hec] = co_await ws.async_handshake(response, o.host_header, o.target, use_tuple);
    if (hec == beast::error::timeout) co_return util::Error{timed_out("the WebSocket upgrade")};
    if (hec == websocket::error::upgrade_declined)
        co_return util::Error{"HTTP error: " + std::to_string(response.result_int()) + " " + std::string(response.reason())};
    if (hec) co_return util::Error{"WebSocket protocol error: " + hec.message()};
    // Connected: from here the relay may stay quiet for as long as it likes.
    lowest.expires_never();
    co_return util::success();
}

// One attempt: connect, then serve until the connection ends. Errors before the connection is up
// are returned; a connection that ended is not an error. `tls_context` is given for a wss URL.
awaitable<util::Status> attempt(const Opening& o, ssl::context* tls_context, const asio::any_io_executor& io,
                                Requests& requests) {
    auto strand = co_await asio::this_coro::executor;
    if (!o.supported) co_return util::Error{"URL error: URL scheme not supported"};
    if (o.tls) {
        using Ws = websocket::stream<ssl::stream<beast::tcp_stream>>;
        auto ws = std::make_shared<Ws>(strand, *tls_context);
        auto status = co_await handshake(*ws, o);
        if (!status) co_return status;
        co_await serve(ws, io, requests);
    } else {
        using Ws = websocket::stream<beast::tcp_stream>;
        auto ws = std::make_shared<Ws>(strand);
        auto status = co_await handshake(*ws, o);
        if (!status) co_return status;
        co_await serve(ws, io, requests);
    }
    co_return util::success();
}

// A client context that verifies peers against the system's roots.
std::optional<ssl::context> make_tls_context() {
    std::optional<ssl::context> tls(std::in_place, ssl::context::tls_client);
    beast::error_code ec;
    tls->set_default_verify_paths(ec);
    if (ec)  // the attempts go on, and each fails verification with its own warning
        logging::warn(kTarget, "could not load the system's TLS roots", {{"error", ec.message()}});
    return tls;
}

awaitable<void> loop(Requests requests, std::string token, asio::any_io_executor io,
                     std::shared_ptr<asio::thread_pool> blocking) {
    auto strand = co_await asio::this_coro::executor;
    std::optional<ssl::context> tls_context;  // made for the first wss attempt
    asio::steady_timer timer(strand);

    for (;;) {
        auto file = config_path("relay-url");
        if (!file) {
            logging::warn(kTarget, file.error().message);
            co_return;
        }
        auto url = websocket_url(base_url(*file), token);
        auto opening = opening_request(url, token);
        if (!opening) {
            logging::warn(kTarget, "invalid Mosswell relay URL", {{"error", opening.error().message}});
            timer.expires_after(kInvalidUrlDelay);
            co_await timer.async_wait(use_tuple);
            continue;
        }
        if (opening->tls && !tls_context) {
            // Reading the roots takes tens of milliseconds, which the listener sharing this
            // thread must not wait for.
            auto loading = util::run_blocking(*blocking, make_tls_context);
            tls_context = co_await std::move(loading);
        }
        auto status = co_await attempt(*opening, tls_context ? &*tls_context : nullptr, io, requests);
        if (!status) logging::warn(kTarget, "Mosswell relay connection failed", {{"error", status.error().message}});
        timer.expires_after(kRetryDelay);
        co_await timer.async_wait(use_tuple);
    }
}

}  // namespace

util::Result<std::filesystem::path> config_path(std::string_view name) {
    auto home = util::home_dir();
    if (!home) return util::Error{"no home directory"};
    return *home / ".kestrin" / std::filesystem::path(std::string(name));
}

std::string base_url(const std::filesystem::path& relay_url_file) {
    // stdio rather than streams: a directory or a read error must be a plain failure here.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(relay_url_file.c_str(), "rb"), &std::fclose);
    if (!file) return std::string(kBuiltinBaseUrl);
    std::string text;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, n);
    if (std::ferror(file.get()) || !util::is_valid_utf8(text)) return std::string(kBuiltinBaseUrl);
    auto trimmed = util::trim_unicode(text);
    if (trimmed.empty()) return std::string(kBuiltinBaseUrl);
    return std::string(trimmed);
}

std::string websocket_url(std::string_view base, std::string_view token) {
    auto b = util::trim_unicode(base);
    while (!b.empty() && b.back() == '/') b.remove_suffix(1);
    std::string mapped;
    if (b.starts_with("https://")) mapped = "wss://" + std::string(b.substr(8));
    else if (b.starts_with("http://")) mapped = "ws://" + std::string(b.substr(7));
    else mapped = std::string(b);
    auto host_id = util::truncate_chars(token, 16);
    return mapped + "/v1/connect/" + std::string(host_id) + "?role=host";
}

awaitable<void> run(std::shared_ptr<const api::Router> router, std::string token,
                    std::shared_ptr<asio::thread_pool> blocking, std::vector<asio::any_io_executor> request_loops) {
    auto io = co_await asio::this_coro::executor;
    // The connection's reader and writer share one stream, so everything of the loop runs on a
    // strand; each forwarded request is waited for on a strand of its own and runs on a request
    // loop.
    auto strand = asio::make_strand(io);
    if (request_loops.empty()) request_loops.push_back(io);
    auto task = loop(Requests{std::move(router), std::move(request_loops)}, std::move(token), io, std::move(blocking));
    auto on_strand = asio::co_spawn(strand, std::move(task), asio::use_awaitable);
    co_await std::move(on_strand);
}

}  // namespace relay
