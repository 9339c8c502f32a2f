#include "http/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "api/hold.hpp"
#include "http/request_head.hpp"
#include "platform/fd.hpp"
#include "platform/memory.hpp"

namespace http_server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;
// After a body this large has been dropped, the allocator is asked to give free memory back.
constexpr std::size_t kReleaseAfterBody = 256 * 1024;
// Connections shed at most per failed accept.
constexpr int kShedBatch = 16;

// A request body is framed either by Content-Length or by a Transfer-Encoding whose last coding
// is chunked, applied once. Any other Transfer-Encoding leaves the body's end unknown: taking it as
// "no body" would run the body as the next request (request smuggling), so such a request is
// refused and its connection closed.
bool transfer_encoding_acceptable(const http::fields& fields) {
    bool any = false;
    bool last_chunked = false;
    int chunked = 0;
    for (const auto& field : fields) {
        if (field.name() != http::field::transfer_encoding) continue;
        any = true;
        std::string_view list = field.value();
        for (;;) {
            auto comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            item = item.substr(0, item.find(';'));
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (!item.empty()) {
                last_chunked = iequals_ascii(item, "chunked");
                if (last_chunked) ++chunked;
            }
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    return !any || (last_chunked && chunked == 1);
}

using steady = std::chrono::steady_clock;

// One connection as the accept loop sees it: since when it has been waiting on its client (for a
// head, a body, or to take an answer), and the hold of a request its handler keeps waiting.
struct Waiting {
    asio::any_io_executor loop;
    std::shared_ptr<api::Hold> hold;
    beast::tcp_stream* stream = nullptr;         // touched on `loop` only; null once the session ends
    bool watching = false;                       // on `loop`: a held request's client is watched
    bool tls = false;                            // bytes waiting may be the client's close_notify
    std::unique_ptr<asio::steady_timer> recheck; // on `loop`: looks again for a TLS client's close
    std::atomic<steady::rep> since{0};           // 0 while the handler runs

    void stalled_from(steady::time_point t) { since.store(t.time_since_epoch().count()); }
    void working() { since.store(0); }
};

// The connections of all loops, so that the accept loop can make room when descriptors run out.
class Connections {
public:
    void add(const std::shared_ptr<Waiting>& w) {
        std::lock_guard lock(mutex_);
        list_.push_back(w);
        if (list_.size() >= prune_at_) {
            list_.remove_if([](const std::weak_ptr<Waiting>& e) { return e.expired(); });
            prune_at_ = std::max<std::size_t>(1024, 2 * list_.size());
        }
    }

    // Makes room for one more connection: closes the one stalled on its client longest, if for
    // at least `min_wait`; else ends the oldest held request that may end early (a long poll is
    // answered "nothing new", a stream ends). False when there is neither.
    bool shed_oldest(steady::duration min_wait) {
        std::shared_ptr<Waiting> stalled, held;
        steady::rep stalled_since = 0, held_since = 0;
        const steady::rep cutoff = (steady::now() - min_wait).time_since_epoch().count();
        {
            std::lock_guard lock(mutex_);
            for (auto it = list_.begin(); it != list_.end();) {
                auto w = it->lock();
                if (!w) {
                    it = list_.erase(it);
                    continue;
                }
                steady::rep since = w->since.load();
                if (since != 0 && since <= cutoff && (!stalled || since < stalled_since)) {
                    stalled = w;
                    stalled_since = since;
                }
                steady::rep holding = w->hold->sheddable_since();
                if (holding != 0 && (!held || holding < held_since)) {
                    held = w;
                    held_since = holding;
                }
                ++it;
            }
        }
        if (stalled) {
            stalled->since.store(0);  // not chosen twice
            asio::post(stalled->loop, [stalled] {
                if (!stalled->stream) return;
                beast::error_code ec;
                stalled->stream->socket().shutdown(tcp::socket::shutdown_both, ec);
                stalled->stream->socket().close(ec);
            });
            return true;
        }
        if (held && held->hold->claim_sheddable(held_since)) {
            held->hold->end(api::Hold::End::Shed);
            return true;
        }
        return false;
    }

private:
    std::mutex mutex_;
    std::list<std::weak_ptr<Waiting>> list_;
    std::size_t prune_at_ = 1024;
};

// While a handler holds a request, a client that hangs up ends the hold: nothing else would
// notice before the wait is over. Readable with nothing to read is the close (or a reset);
// bytes waiting are a next request, and the client is still there, unless it has closed its side
// after them (over TLS, a client that ends politely sends close_notify first).
void end_hold_if_closed(const std::shared_ptr<Waiting>& w);

// Over TLS, bytes waiting are most likely the client's close_notify, with its close to follow:
// looked for again a little later, for as long as the request is held.
void recheck_later(const std::shared_ptr<Waiting>& w) {
    if (!w->recheck) w->recheck = std::make_unique<asio::steady_timer>(w->loop);
    w->recheck->expires_after(std::chrono::milliseconds(500));
    w->recheck->async_wait([w](beast::error_code ec) {
        if (ec || !w->stream || !w->watching) return;
        end_hold_if_closed(w);
    });
}

void end_hold_if_closed(const std::shared_ptr<Waiting>& w) {
    auto& socket = w->stream->socket();
    beast::error_code ec;
    const bool closed = socket.available(ec) == 0 || ec || (w->tls && platform::peer_has_closed(socket.native_handle()));
    if (closed) {
        w->watching = false;
        w->hold->end(api::Hold::End::ClientGone);
    } else if (w->tls) {
        recheck_later(w);
    } else {
        w->watching = false;
    }
}

void watch_client(const std::shared_ptr<Waiting>& w) {
    if (!w->stream) return;
    w->watching = true;
    w->stream->socket().async_wait(tcp::socket::wait_read, [w](beast::error_code ec) {
        if (ec || !w->stream || !w->watching) return;
        end_hold_if_closed(w);
    });
}

void stop_watching(Waiting& w) {
    if (!w.watching || !w.stream) return;
    w.watching = false;
    beast::error_code ec;
    w.stream->socket().cancel(ec);
    if (w.recheck) w.recheck->cancel();
}

// One connection on its loop: the stream, the bytes read ahead of the parser, and its limits. On
// the TLS listener the session runs over the same TCP stream, whose deadlines bound its reads and
// writes too.
struct Connection {
    beast::tcp_stream stream;
    const Limits& limits;
    Waiting& waiting;
    beast::flat_buffer buffer;
    std::string head_text;  // reused for every answer
    std::optional<asio::ssl::stream<beast::tcp_stream&>> tls;
};

awaitable<std::tuple<beast::error_code, std::size_t>> read_some(Connection& c, asio::mutable_buffer into) {
    if (c.tls) co_return co_await c.tls->async_read_some(into, use_tuple);
    co_return co_await c.stream.async_read_some(into, use_tuple);
}

template <class Buffers>
awaitable<std::tuple<beast::error_code, std::size_t>> write_all(Connection& c, const Buffers& buffers) {
    if (c.tls) co_return co_await asio::async_write(*c.tls, buffers, use_tuple);
    co_return co_await asio::async_write(c.stream, buffers, use_tuple);
}

// One write to the client, which must take it within limits.write. The deadline is armed per
// write and disarmed after it, so that a handler that then waits is not cut off.
template <class Buffers>
awaitable<void> timed_write(Connection& c, const Buffers& buffers, beast::error_code& ec) {
    c.waiting.stalled_from(steady::now());
    c.stream.expires_after(c.limits.write);
    std::tie(ec, std::ignore) = co_await write_all(c, buffers);
    c.stream.expires_never();
    c.waiting.working();
}

// The answer's head as Beast would write it: content type, the handler's and the layers' headers
// in order, the connection header, then the length.
void format_head(std::string& out, const api::Response& r, unsigned version, bool keep_alive) {
    out.clear();
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(r.status);
    out += ' ';
    out += http::obsolete_reason(static_cast<http::status>(r.status));
    out += "\r\n";
    if (!r.content_type.empty()) {
        out += "Content-Type: ";
        out += r.content_type;
        out += "\r\n";
    }
    for (const auto& [name, value] : r.headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
    if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
    if (r.status >= 200 && r.status != 204 && r.status != 304 && !r.stream) {
        out += "Content-Length: ";
        out += std::to_string(r.body_view().size());
        out += "\r\n";
    }
    out += "\r\n";
}

awaitable<void> write_response(Connection& c, const api::Response& r, unsigned version, bool keep_alive,
                               bool head_only, beast::error_code& ec) {
    format_head(c.head_text, r, version, keep_alive);
    std::string_view body = head_only ? std::string_view() : r.body_view();
    std::array<asio::const_buffer, 2> buffers{asio::buffer(c.head_text), asio::buffer(body.data(), body.size())};
    co_await timed_write(c, buffers, ec);
}

// A framework refusal of a request that cannot be read on: plain, and the connection closes.
awaitable<void> refuse(Connection& c, unsigned status) {
    beast::error_code ec;
    auto refusal = api::text_response(status, "");
    co_await write_response(c, refusal, 11, false, false, ec);
}

// An answer without a length: the head, then the body as the handler writes it, until it ends.
// Each piece must be taken by the client within the write limit; between pieces the handler
// waits on purpose, without one.
awaitable<void> write_streamed(Connection& c, const api::Response& r, unsigned version, bool head_only) {
    format_head(c.head_text, r, version, false);
    beast::error_code ec;
    co_await timed_write(c, asio::buffer(c.head_text), ec);
    if (ec || head_only) co_return;
    api::StreamWrite write = [&c](std::string_view piece) -> awaitable<bool> {
        beast::error_code wec;
        co_await timed_write(c, asio::buffer(piece.data(), piece.size()), wec);
        co_return !wec;
    };
    co_await r.stream(write);
}

constexpr unsigned kHeadRead = 0;     // the head is parsed
constexpr unsigned kClientGone = 1;   // closed, reset or too slow: close without an answer

// Reads one request head into `parser`, each byte once: the parser takes what has arrived and
// asks for more until the head is whole. Returns kHeadRead, kClientGone, or the status to refuse
// the head with (431 too large, 400 malformed). The head must be complete within limits.head of
// `head_start`; when that is absent (a kept-alive connection between requests) the client has
// limits.idle to send a first byte and the head time counts from then.
awaitable<unsigned> read_head(Connection& c, RequestParser& parser, std::optional<steady::time_point> head_start) {
    bool counting_head = head_start || c.buffer.size() > 0;
    if (counting_head)
        c.stream.expires_at(head_start.value_or(steady::now()) + c.limits.head);
    else
        c.stream.expires_after(c.limits.idle);
    c.waiting.stalled_from(head_start.value_or(steady::now()));
    for (;;) {
        if (c.buffer.size() > 0) {
            beast::error_code ec;
            c.buffer.consume(parser.feed(c.buffer.data(), ec));
            if (ec == http::error::header_limit) co_return 431;
            if (ec && ec != http::error::need_more) co_return 400;
            if (!ec && parser.is_header_done()) co_return kHeadRead;
        }
        auto [ec, n] = co_await read_some(c, c.buffer.prepare(16 * 1024));
        if (ec) co_return kClientGone;
        c.buffer.commit(n);
        if (!counting_head) {
            counting_head = true;
            c.stream.expires_after(c.limits.head);
        }
    }
}

// Reads the body once a route asks for it: the whole body, however it trickles, within one limit.
awaitable<api::BodyResult> read_body(Connection& c, RequestParser& parser) {
    api::BodyResult result;
    if (auto len = parser.content_length(); len && *len > api::kBodyLimit) {
        result.kind = api::BodyResult::Kind::TooLarge;
        co_return result;
    }
    if (!parser.is_done()) {
        c.waiting.stalled_from(steady::now());
        c.stream.expires_after(c.limits.body);
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await write_all(c, asio::buffer(kContinue.data(), kContinue.size()));
        }
        parser.body_limit(api::kBodyLimit);
        beast::error_code ec;
        if (c.tls)
            std::tie(ec, std::ignore) = co_await http::async_read(*c.tls, c.buffer, parser, use_tuple);
        else
            std::tie(ec, std::ignore) = co_await http::async_read(c.stream, c.buffer, parser, use_tuple);
        c.stream.expires_never();
        c.waiting.working();
        if (ec == http::error::body_limit) {
            result.kind = api::BodyResult::Kind::TooLarge;
            co_return result;
        }
        if (ec) {
            result.kind = api::BodyResult::Kind::Failed;
            result.reason = ec.message();
            co_return result;
        }
    }
    result.body = std::move(parser.get().body());
    co_return result;
}

bool is_loopback(const tcp::socket& socket) {
    beast::error_code ec;
    auto peer = socket.remote_endpoint(ec).address();
    if (ec) return false;
    if (peer.is_v6() && peer.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6()).is_loopback();
    return peer.is_loopback();
}

// What became of one request: whether the connection may carry another.
enum class Next { Request, Close, Linger };

// Hands one parsed request to the router through the HTTP door and sends its answer.
awaitable<Next> respond(Connection& c, const api::Router& router, RequestParser& parser) {
    auto& req = parser.get();
    bool body_pending = !parser.is_done();
    bool body_failed = false;
    std::size_t body_bytes = 0;
    api::BodySource body = [&]() -> awaitable<api::BodyResult> {
        auto got = co_await read_body(c, parser);
        body_failed = got.kind != api::BodyResult::Kind::Ok;
        if (!body_failed) {
            body_pending = false;
            body_bytes = got.body.size();
        }
        co_return got;
    };

    api::RequestHead head;
    head.method = req.method();
    head.method_text = req.method_string();
    head.target = req.target();
    head.headers = &req.base();
    if (parser.authorization()) head.authorization = *parser.authorization();
    head.peer_loopback = is_loopback(c.stream.socket());
    head.door = api::Door::Http;
    head.hold = c.waiting.hold;
    c.waiting.hold->reset();
    api::Response response = co_await router.handle(head, body);
    bool head_only = req.method() == http::verb::head;
    if (response.stream) {
        // A streamed answer ends with the connection.
        co_await write_streamed(c, response, req.version(), head_only);
        co_return Next::Close;
    }

    // A body left unread (or broken) would be taken for the next request, and a shed request
    // gives its descriptor back: close instead.
    bool keep_alive = req.keep_alive() && !body_pending && !body_failed &&
                      c.waiting.hold->ended() == api::Hold::End::None;
    beast::error_code ec;
    co_await write_response(c, response, req.version(), keep_alive, head_only, ec);
    if (body_bytes >= kReleaseAfterBody) {
        response = api::Response();
        platform::release_free_memory();
    }
    if (ec) co_return Next::Close;
    if (!keep_alive) co_return body_pending || body_failed ? Next::Linger : Next::Close;
    co_return Next::Request;
}

// The client may still be sending a body we did not read. Closing now would make the kernel
// reset the connection and the client could lose our answer: read and discard for a moment first.
awaitable<void> linger(Connection& c) {
    c.stream.expires_after(std::chrono::seconds(2));
    std::size_t drained = 0;
    while (drained < kLingerBytes) {
        auto [ec, n] = co_await read_some(c, c.buffer.prepare(64 * 1024));
        if (ec) break;
        drained += n;
        c.buffer.consume(c.buffer.size());
    }
}

// One connection: read a head, hand it on, answer; again while the client keeps it alive.
awaitable<void> session(tcp::socket socket, std::shared_ptr<const api::Router> router, Limits limits,
                        std::shared_ptr<Waiting> waiting, std::shared_ptr<asio::ssl::context> tls) {
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    Connection c{beast::tcp_stream(std::move(socket)), limits, *waiting, {}, {}, {}};
    waiting->stream = &c.stream;
    if (tls) {
        // The handshake is part of the first head: it has the head's time.
        c.tls.emplace(c.stream, *tls);
        waiting->tls = true;
        c.stream.expires_after(limits.head);
        waiting->stalled_from(steady::now());
        auto [hec] = co_await c.tls->async_handshake(asio::ssl::stream_base::server, use_tuple);
        c.stream.expires_never();
        waiting->working();
        if (hec) {
            waiting->stream = nullptr;
            co_return;
        }
    }
    waiting->hold->on_begin = [w = std::weak_ptr<Waiting>(waiting)] {
        if (auto s = w.lock()) watch_client(s);
    };
    waiting->hold->on_finish = [w = waiting.get()] { stop_watching(*w); };
    struct Leave {
        Waiting& w;
        ~Leave() {
            w.stream = nullptr;
            w.since.store(0);
            w.hold->on_begin = nullptr;
            w.hold->on_finish = nullptr;
        }
    } leave{*waiting};
    Next next = Next::Request;
    std::optional<steady::time_point> head_start = steady::now();  // the first head counts from the start
    while (next == Next::Request) {
        RequestParser parser;
        parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit + 4));
        parser.body_limit(boost::none);  // the limit applies only once a route reads the body
        unsigned got = co_await read_head(c, parser, head_start);
        waiting->working();
        head_start.reset();
        c.stream.expires_never();  // the handler has no limit; the body and the answer have their own
        if (got == kClientGone) break;
        if (got != kHeadRead) {
            co_await refuse(c, got);
            break;
        }
        if (!transfer_encoding_acceptable(parser.get().base())) {
            co_await refuse(c, 400);
            next = Next::Linger;
            break;
        }
        next = co_await respond(c, *router, parser);
    }
    if (c.tls && next != Next::Linger) {
        // Say the answer is whole (a streamed one ends with the connection), without waiting long
        // for the client's own close.
        c.stream.expires_after(std::chrono::seconds(1));
        co_await c.tls->async_shutdown(use_tuple);
    }
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (next == Next::Linger) co_await linger(c);
}

}  // namespace

util::Result<tcp::acceptor> bind(asio::io_context& io, std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return util::Error{"invalid socket address"};
    std::string host(address.substr(0, colon));
    std::string port(address.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty() || port.empty()) return util::Error{"invalid socket address"};
    for (char c : port)
        if (c < '0' || c > '9') return util::Error{"invalid port value"};
    if (port.size() > 5 || std::stoul(port) > 65535) return util::Error{"invalid port value"};

    tcp::resolver resolver(io);
    beast::error_code ec;
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec) return util::Error{ec.message(), ec.value(), "resolve " + std::string(address)};
    if (results.empty()) return util::Error{"could not resolve to any address"};
    util::Error last{"could not resolve to any address"};
    for (const auto& entry : results) {
        tcp::acceptor acceptor(io);
        auto ep = entry.endpoint();
        const char* step = "socket";
        acceptor.open(ep.protocol(), ec);
        if (!ec) step = "setsockopt SO_REUSEADDR", acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) step = "bind", acceptor.bind(ep, ec);
        if (!ec) step = "listen", acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            std::string where = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
            last = util::Error{ec.message() + " (os error " + std::to_string(ec.value()) + ")", ec.value(),
                               std::string(step) + " " + where + ":" + std::to_string(ep.port())};
            continue;
        }
        return acceptor;
    }
    return last;
}

util::Result<std::shared_ptr<asio::ssl::context>> tls_context(const std::string& cert_chain_pem,
                                                              const std::string& key_pem) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    beast::error_code ec;
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                     ec);
    if (!ec) ctx->use_certificate_chain(asio::buffer(cert_chain_pem), ec);
    if (ec) return util::Error{ec.message(), ec.value(), "read the TLS certificate"};
    ctx->use_private_key(asio::buffer(key_pem), asio::ssl::context::pem, ec);
    if (ec) return util::Error{ec.message(), ec.value(), "read the TLS private key"};
    if (::SSL_CTX_check_private_key(ctx->native_handle()) != 1)
        return util::Error{"the private key does not match the certificate", 0, "read the TLS private key"};
    return ctx;
}

awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const api::Router> router,
                      std::vector<asio::any_io_executor> connection_loops, Limits limits, TlsSource tls) {
    auto executor = co_await asio::this_coro::executor;
    Connections connections;
    std::size_t next = 0;
    for (;;) {
        const auto& loop = connection_loops[next++ % connection_loops.size()];
        auto [ec, socket] = co_await acceptor.async_accept(loop, use_tuple);
        if (ec) {
            // Out of descriptors: the client stalled longest (a head, body or answer that a real
            // client sends or takes at once) gives way to those queued behind it. Otherwise pause
            // instead of spinning.
            bool out_of_descriptors = ec == boost::system::errc::too_many_files_open ||
                                      ec == boost::system::errc::too_many_files_open_in_system;
            // Several at once: with clients queued behind, each accept would otherwise wait for
            // one shed and one pause.
            bool shed = false;
            for (int i = 0; out_of_descriptors && i < kShedBatch && connections.shed_oldest(limits.shed_after); ++i)
                shed = true;
            asio::steady_timer timer(executor, shed ? std::chrono::milliseconds(1) : std::chrono::milliseconds(50));
            co_await timer.async_wait(use_tuple);
            continue;
        }
        auto waiting = std::make_shared<Waiting>();
        waiting->loop = loop;
        waiting->hold = std::make_shared<api::Hold>(loop);
        connections.add(waiting);
        std::shared_ptr<asio::ssl::context> context = tls ? tls() : nullptr;
        if (tls && !context) continue;  // no certificate to serve: the connection closes
        asio::co_spawn(loop, session(std::move(socket), router, limits, std::move(waiting), std::move(context)),
                       asio::detached);
    }
}

}  // namespace http_server
