/*
 * Sends a request over a kept or a new TCP connection and reads the whole answer under one
 * deadline. send() escapes the target, takes an idle stream or connects, writes, reads the head
 * and then the body, and gives the stream back if it can carry another request. Concurrent calls
 * share only the idle list, whose mutex is held just while a stream is taken or put back, never
 * across a co_await.
 */
#include "http/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

namespace http_client {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
// Errors come back as the first element of a tuple instead of being thrown, so send() can inspect
// them and decide whether to retry.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::size_t kMaxIdle = 64;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// '%' is not listed because encode_target() judges it by what follows. Bytes from 0x7F up are
// escaped one by one: "é" in UTF-8 becomes %C3%A9.
bool needs_escape(unsigned char c) {
    if (c <= 0x20 || c >= 0x7F) return true;
    switch (c) {
        case '"': case '<': case '>': case '`': case '{': case '}': case '\\': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// A kept connection the server closed meanwhile fails at once on first use; that is worth one
// more try on a fresh connection.
bool stale_connection(const beast::error_code& ec) {
    // A timeout is not among these, so it ends the request instead of starting a second attempt.
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe;
}

}  // namespace

// Escapes that are already valid stay as they are: "/a b%2Fc%zz#top" becomes "/a%20b%2Fc%25zz".
util::Result<std::string> encode_target(std::string_view target) {
    if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        auto c = static_cast<unsigned char>(target[i]);
        // Two hex digits must follow within the target; the bounds test comes first, so "/%4"
        // reads nothing past its end and gives "/%254".
        bool stray_percent = c == '%' && !(i + 2 < target.size() && is_hex(target[i + 1]) && is_hex(target[i + 2]));
        if (needs_escape(c) || stray_percent) {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    // Escaping cannot supply a missing leading slash, so a target such as "a/b" is refused here.
    if (auto parsed = boost::urls::parse_origin_form(out); !parsed)
        return util::Error{"invalid URL: " + parsed.error().message()};
    return out;
}

// host_ is built from endpoint_, which must stay declared before it in the class.
Client::Client(asio::ip::tcp::endpoint endpoint, std::chrono::steady_clock::duration limit)
    : endpoint_(std::move(endpoint)),
      host_(endpoint_.address().to_string() + ":" + std::to_string(endpoint_.port())),
      limit_(limit) {}

std::string Client::url(std::string_view target) const { return "http://" + host_ + std::string(target); }

std::optional<beast::tcp_stream> Client::take_idle() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return std::nullopt;
    // Takes the stream returned last, which has been idle for the shortest time.
    std::optional<beast::tcp_stream> s(std::move(idle_.back()));
    idle_.pop_back();
    return s;
}

void Client::put_idle(beast::tcp_stream stream) {
    std::lock_guard lock(mutex_);
    // When the list is full the stream is destroyed on return, which closes its connection.
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(stream));
}

awaitable<util::Result<Response>> Client::send(const Request& request) {
    auto describe = [&](const std::string& cause) {
        return util::Error{"error sending request for url (" + url(request.target) + "): " + cause};
    };
    auto target = encode_target(request.target);
    if (!target) co_return describe(target.error().message);

    http::request<http::string_body> req;
    req.method_string(request.method);
    req.target(*target);
    req.version(11);
    req.set(http::field::host, host_);
    // insert() keeps repeated names as separate fields, where set() would replace the earlier one.
    for (const auto& [name, value] : request.headers) req.insert(name, value);
    if (request.body) {
        req.body() = *request.body;
        req.prepare_payload();
    }

    auto executor = co_await asio::this_coro::executor;
    // Fixed before the loop, so both attempts share it: with a 10 s limit, a retry after 2 s has 8
    // s left.
    auto deadline = std::chrono::steady_clock::now() + limit_;
    for (int attempt = 0;; ++attempt) {
        // Only the first attempt may reuse a connection. The second has `reused` false, so neither
        // `continue` below can be taken again and the loop ends there.
        std::optional<beast::tcp_stream> stream = attempt == 0 ? take_idle() : std::nullopt;
        bool reused = stream.has_value();
        beast::error_code ec;
        if (!stream) {
            stream.emplace(executor);
            stream->expires_at(deadline);
            std::tie(ec) = co_await stream->async_connect(endpoint_, use_tuple);
            if (ec) co_return describe(ec.message());
        }
        // A reused stream was parked without a deadline and needs this one before its first write.
        stream->expires_at(deadline);

        std::tie(ec, std::ignore) = co_await http::async_write(*stream, req, use_tuple);
        if (ec && reused && stale_connection(ec)) continue;
        // A server may answer early (a body over its limit) and stop reading: its answer can
        // still be waiting to be read.
        beast::error_code write_error = ec;
        if (ec && !stale_connection(ec)) co_return describe(ec.message());

        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        // Lifts Beast's default cap on body size; the deadline still bounds the read.
        parser.body_limit(boost::none);
        // An answer to HEAD may announce a Content-Length but carries no body; without this the
        // parser would wait for one.
        if (request.method == "HEAD") parser.skip(true);
        std::tie(ec, std::ignore) = co_await http::async_read_header(*stream, buffer, parser, use_tuple);
        // Retried only if no byte of an answer arrived.
        if (ec && reused && stale_connection(ec) && buffer.size() == 0) continue;
        // If the write failed too, its error is reported, as it came first.
        if (ec) co_return describe((write_error ? write_error : ec).message());

        Response response;
        response.status = parser.get().result_int();
        if (!parser.is_done()) std::tie(ec, std::ignore) = co_await http::async_read(*stream, buffer, parser, use_tuple);
        if (ec) co_return response;  // status stands, body lost
        response.body = std::move(parser.get().body());
        // Leftover bytes would be read as the start of the next answer, and a failed write leaves
        // the connection unusable.
        if (!write_error && parser.get().keep_alive() && buffer.size() == 0) {
            // Lifts this request's deadline, which must not carry over to a parked stream.
            stream->expires_never();
            put_idle(std::move(*stream));
        }
        co_return response;
    }
}

}  // namespace http_client
