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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "http/request_head.hpp"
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
// head, a body, or to take an answer).
struct Waiting {
    asio::any_io_executor loop;
    beast::tcp_stream* stream = nullptr;         // touched on `loop` only; null once the session ends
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

    // Closes the connection that has been stalled on its client longest, if for at least
    // `min_wait`; false when there is none.
    bool shed_oldest(steady::duration min_wait) {
        std::shared_ptr<Waiting> oldest;
        steady::rep oldest_since = 0;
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
                if (since != 0 && since <= cutoff && (!oldest || since < oldest_since)) {
                    oldest = w;
                    oldest_since = since;
                }
                ++it;
            }
        }
        if (!oldest) return false;
        oldest->since.store(0);  // not chosen twice
        asio::post(oldest->loop, [oldest] {
            if (!oldest->stream) return;
            beast::error_code ec;
            oldest->stream->socket().shutdown(tcp::socket::shutdown_both, ec);
            oldest->stream->socket().close(ec);
        });
        return true;
    }

private:
    std::mutex mutex_;
    std::list<std::weak_ptr<Waiting>> list_;
    std::size_t prune_at_ = 1024;
};

// Reads until the buffer holds a whole header block; false when the peer went away, a time limit
// passed or the block is larger than the limit (then `too_large` is set). The head must be
// complete within limits.head of `head_start`; when that is absent (a kept-alive connection
// between requests) the client has limits.idle to send a first byte and the head time counts
// from then.
awaitable<bool> read_header_block(beast::tcp_stream& stream, beast::flat_buffer& buffer, std::size_t& block_size,
                                  bool& too_large, const Limits& limits, std::optional<steady::time_point> head_start) {
    if (head_start || buffer.size() > 0)
        stream.expires_at(head_start.value_or(steady::now()) + limits.head);
    else
        stream.expires_after(limits.idle);
    bool counting_head = head_start || buffer.size() > 0;
    std::size_t searched = 0;
    for (;;) {
        std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
        auto end = data.find("\r\n\r\n", searched);
        if (end != std::string_view::npos) {
            block_size = end + 4;
            co_return true;
        }
        searched = data.size() >= 3 ? data.size() - 3 : 0;
        if (data.size() > kHeaderLimit) {
            too_large = true;
            co_return false;
        }
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024), use_tuple);
        if (ec) co_return false;
        buffer.commit(n);
        if (!counting_head) {
            counting_head = true;
            stream.expires_after(limits.head);
        }
    }
}

// One write to the client, which must take it within limits.write. The deadline is armed per
// write and disarmed after it, so that a handler that then waits is not cut off.
template <class Buffers>
awaitable<void> timed_write(beast::tcp_stream& stream, const Buffers& buffers, const Limits& limits,
                            Waiting& waiting, beast::error_code& ec) {
    waiting.stalled_from(steady::now());
    stream.expires_after(limits.write);
    std::tie(ec, std::ignore) = co_await asio::async_write(stream, buffers, use_tuple);
    stream.expires_never();
    waiting.working();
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

awaitable<void> write_response(beast::tcp_stream& stream, std::string& head, const api::Response& r, unsigned version,
                               bool keep_alive, bool head_only, const Limits& limits, Waiting& waiting,
                               beast::error_code& ec) {
    format_head(head, r, version, keep_alive);
    std::string_view body = head_only ? std::string_view() : r.body_view();
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body.data(), body.size())};
    co_await timed_write(stream, buffers, limits, waiting, ec);
}

// An answer without a length: the head, then the body as the handler writes it, until it ends.
// Each piece must be taken by the client within the write limit; between pieces the handler
// waits on purpose, without one.
awaitable<void> write_streamed(beast::tcp_stream& stream, std::string& head, const api::Response& r, unsigned version,
                               bool head_only, const Limits& limits, Waiting& waiting) {
    format_head(head, r, version, false);
    beast::error_code ec;
    co_await timed_write(stream, asio::buffer(head), limits, waiting, ec);
    if (ec || head_only) co_return;
    api::StreamWrite write = [&stream, &limits, &waiting](std::string_view piece) -> awaitable<bool> {
        beast::error_code wec;
        co_await timed_write(stream, asio::buffer(piece.data(), piece.size()), limits, waiting, wec);
        co_return !wec;
    };
    co_await r.stream(write);
}

awaitable<void> session(tcp::socket socket, std::shared_ptr<const api::Router> router, Limits limits,
                        std::shared_ptr<Waiting> waiting) {
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    beast::tcp_stream stream(std::move(socket));
    waiting->stream = &stream;
    struct Leave {
        Waiting& w;
        ~Leave() {
            w.stream = nullptr;
            w.since.store(0);
        }
    } leave{*waiting};
    beast::flat_buffer buffer;
    std::string head_text;  // reused for every answer
    bool linger = false;
    std::optional<steady::time_point> head_start = steady::now();  // the first head counts from the start
    for (;;) {
        std::size_t block_size = 0;
        bool too_large = false;
        waiting->stalled_from(head_start.value_or(steady::now()));
        bool got_head = co_await read_header_block(stream, buffer, block_size, too_large, limits, head_start);
        waiting->working();
        head_start.reset();
        stream.expires_never();  // the handler has no limit; the body and the answer have their own
        if (!got_head) {
            if (too_large) {
                auto refusal = api::text_response(431, "");
                co_await write_response(stream, head_text, refusal, 11, false, false, limits, *waiting, ec);
            }
            break;
        }
        auto authorization = raw_authorization(
            std::string_view(static_cast<const char*>(buffer.data().data()), block_size));

        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit + 4));
        parser.body_limit(boost::none);  // the limit applies only once a route reads the body
        // The whole head is in the buffer by now: this parses it without waiting.
        std::tie(ec, std::ignore) = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        if (ec) {
            unsigned refusal_status = 0;
            if (ec == http::error::header_limit) refusal_status = 431;
            else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                     ec != asio::error::connection_reset && ec != http::error::partial_message)
                refusal_status = 400;
            if (refusal_status) {
                auto refusal = api::text_response(refusal_status, "");
                co_await write_response(stream, head_text, refusal, 11, false, false, limits, *waiting, ec);
            }
            break;
        }
        auto& req = parser.get();
        if (!transfer_encoding_acceptable(req.base())) {
            auto refusal = api::text_response(400, "");
            co_await write_response(stream, head_text, refusal, 11, false, false, limits, *waiting, ec);
            linger = true;
            break;
        }
        bool body_pending = !parser.is_done();
        bool body_failed = false;
        std::size_t body_bytes = 0;

        api::BodySource body = [&]() -> awaitable<api::BodyResult> {
            api::BodyResult result;
            if (auto len = parser.content_length(); len && *len > api::kBodyLimit) {
                result.kind = api::BodyResult::Kind::TooLarge;
                body_failed = true;
                co_return result;
            }
            if (!parser.is_done()) {
                // The whole body, however it trickles, within one limit.
                waiting->stalled_from(steady::now());
                stream.expires_after(limits.body);
                if (beast::iequals(req[http::field::expect], "100-continue")) {
                    http::response<http::empty_body> cont{http::status::continue_, req.version()};
                    beast::error_code wec;
                    std::tie(wec, std::ignore) = co_await http::async_write(stream, cont, use_tuple);
                }
                parser.body_limit(api::kBodyLimit);
                beast::error_code rec;
                std::tie(rec, std::ignore) = co_await http::async_read(stream, buffer, parser, use_tuple);
                stream.expires_never();
                waiting->working();
                if (rec == http::error::body_limit) {
                    result.kind = api::BodyResult::Kind::TooLarge;
                    body_failed = true;
                    co_return result;
                }
                if (rec) {
                    result.kind = api::BodyResult::Kind::Failed;
                    result.reason = rec.message();
                    body_failed = true;
                    co_return result;
                }
            }
            body_pending = false;
            body_bytes = req.body().size();
            result.body = std::move(req.body());
            co_return result;
        };

        api::RequestHead head;
        head.method = req.method();
        head.method_text = req.method_string();
        head.target = req.target();
        head.headers = &req.base();
        if (authorization) head.authorization = *authorization;
        {
            beast::error_code pec;
            auto peer = stream.socket().remote_endpoint(pec).address();
            head.peer_loopback = !pec && (peer.is_loopback() || (peer.is_v6() && peer.to_v6().is_v4_mapped() &&
                                                                 asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6()).is_loopback()));
        }
        api::Response response = co_await router->handle(head, body);
        if (response.stream) {
            // A streamed answer ends with the connection.
            co_await write_streamed(stream, head_text, response, req.version(), req.method() == http::verb::head, limits,
                                    *waiting);
            break;
        }

        // A body left unread (or broken) would be taken for the next request: close instead.
        bool keep_alive = req.keep_alive() && !body_pending && !body_failed;
        co_await write_response(stream, head_text, response, req.version(), keep_alive,
                                req.method() == http::verb::head, limits, *waiting, ec);
        if (body_bytes >= kReleaseAfterBody) {
            response = api::Response();
            platform::release_free_memory();
        }
        if (ec) break;
        if (!keep_alive) {
            linger = body_pending || body_failed;
            break;
        }
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (linger) {
        // The client may still be sending the body we did not read. Closing now would make the
        // kernel reset the connection and the client could lose our answer: read and discard
        // for a moment first.
        stream.expires_after(std::chrono::seconds(2));
        std::size_t drained = 0;
        while (drained < kLingerBytes) {
            auto [rec, n] = co_await stream.async_read_some(buffer.prepare(64 * 1024), use_tuple);
            if (rec) break;
            drained += n;
            buffer.consume(buffer.size());
        }
    }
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

awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const api::Router> router,
                      std::vector<asio::any_io_executor> connection_loops, Limits limits) {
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
            bool shed = out_of_descriptors && connections.shed_oldest(limits.shed_after);
            asio::steady_timer timer(executor, shed ? std::chrono::milliseconds(1) : std::chrono::milliseconds(50));
            co_await timer.async_wait(use_tuple);
            continue;
        }
        auto waiting = std::make_shared<Waiting>();
        waiting->loop = loop;
        connections.add(waiting);
        asio::co_spawn(loop, session(std::move(socket), router, limits, std::move(waiting)), asio::detached);
    }
}

}  // namespace http_server
