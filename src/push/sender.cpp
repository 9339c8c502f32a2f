/*
 * Delivers journal events as encrypted web push messages. run() drives everything on one thread:
 * watch() follows the journal, notify() builds one notice per event and reads the subscriptions,
 * and enqueue() starts a deliver() coroutine for each device that wants it. deliver() encrypts
 * once, then calls post() until the message is accepted, refused for good or out of tries. The
 * queue, the token cache and the TLS context are shared by these coroutines without a lock, which
 * holds only while they all run on that one thread; database work goes through run_blocking
 * instead.
 */
#include "push/sender.hpp"

#include <openssl/ssl.h>

#include <cstdlib>
#include <list>
#include <map>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "logging.hpp"
#include "push/notice.hpp"
#include "push/subscriptions.hpp"
#include "util/blocking.hpp"
#include "util/file.hpp"

namespace push {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::awaitable;
using tcp = asio::ip::tcp;
// Errors come back as the first element of a tuple instead of being thrown, so each network step
// below can turn its own into a Reply.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "push";

// What the push service said: 0 when no answer came (a network error or the time limit).
struct Reply {
    // Also stays 0 when no request could be made, for instance when signing the token failed;
    // deliver() then tries again as after a network error.
    int status = 0;
    std::string error;
    std::optional<std::chrono::seconds> retry_after;
};

// One message on its way to one device, owned by both the queue and its deliver() coroutine. The
// notice is shared by all devices told of the same event.
struct Delivery {
    Delivery(asio::any_io_executor ex, Subscription s, Endpoint e, std::shared_ptr<const Notice> n)
        : sub(std::move(s)), endpoint(std::move(e)), notice(std::move(n)), timer(std::move(ex)) {}
    Subscription sub;
    Endpoint endpoint;
    std::shared_ptr<const Notice> notice;
    std::string body;  // encrypted once, sent again as it is
    int tries = 0;
    // True once the delivery has left the queue, whether pushed out by enqueue() or ended by
    // finish(). From then on `place` must not be used.
    bool dropped = false;
    asio::steady_timer timer;
    std::list<std::shared_ptr<Delivery>>::iterator place;
};

std::optional<std::chrono::seconds> parse_retry_after(std::string_view v) {
    // Nine digits are at most 999999999, which fits even a 32-bit long, so the sum below cannot
    // overflow.
    if (v.empty() || v.size() > 9) return std::nullopt;
    long seconds = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;  // an HTTP date: the usual backoff instead
        seconds = seconds * 10 + (c - '0');
    }
    return std::chrono::seconds(seconds);
}

// 1 s after the first failure, doubling to at most 5 minutes; a service's Retry-After is taken
// between 1 s and an hour.
std::chrono::seconds backoff(int tries, std::optional<std::chrono::seconds> retry_after) {
    if (retry_after) return std::clamp(*retry_after, std::chrono::seconds(1), std::chrono::seconds(3600));
    // Expects tries to be at least 1, since a negative shift is undefined. Tries 1, 4 and 9 give
    // 1, 8 and 256 s; the tenth would give 512 and is held at 300. The inner limit keeps the shift
    // small however high the count goes.
    return std::chrono::seconds(std::min<long>(300, 1L << std::min(tries - 1, 9)));
}

// One request and its answer, over a plain or a TLS stream. It sets no time limit itself: the
// deadline post() put on the underlying tcp_stream ends a stalled write or read with a timeout
// error.
template <class Stream>
awaitable<Reply> exchange(Stream& stream, http::request<http::string_body>& req) {
    Reply reply;
    auto [wec, written] = co_await http::async_write(stream, req, use_tuple);
    if (wec) {
        reply.error = wec == beast::error::timeout ? "timed out" : wec.message();
        co_return reply;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // An answer over 64 KiB fails the read, leaves the status at 0 and so counts as no answer.
    parser.body_limit(64 * 1024);
    auto [rec, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (rec) {
        reply.error = rec == beast::error::timeout ? "timed out" : rec.message();
        co_return reply;
    }
    reply.status = static_cast<int>(parser.get().result_int());
    if (auto it = parser.get().find(http::field::retry_after); it != parser.get().end())
        reply.retry_after = parse_retry_after(it->value());
    co_return reply;
}

// Must be owned by a shared_ptr, since deliver() calls shared_from_this() to keep the object alive
// while it is suspended.
class Sender : public std::enable_shared_from_this<Sender> {
public:
    Sender(asio::any_io_executor ex, std::shared_ptr<AppState> state, Key key, std::string public_b64, Options o)
        : ex_(std::move(ex)), state_(std::move(state)), key_(std::move(key)), public_b64_(std::move(public_b64)),
          options_(std::move(o)) {}

    awaitable<void> watch() {
        auto waiter = std::make_shared<util::Wakeup>(ex_);
        // Starts from the journal's present end, so events from before the start are not pushed.
        std::uint64_t last = state_->journal->last();
        for (;;) {
            auto batch = state_->journal->after(last, 256, waiter);
            last = batch.next;
            if (batch.events.empty()) {
                // Asleep until the journal's next event: nothing runs while nothing happens.
                auto wait = waiter->wait_until(std::chrono::steady_clock::time_point::max());
                co_await std::move(wait);
                continue;
            }
            for (const auto& ev : batch.events) {
                // Waits only for the subscriptions to be read and the deliveries queued, not for
                // any push service, so a slow one does not hold up later events. The batch
                // outlives the wait, which keeps the reference to the event valid.
                auto sent = notify(*ev);
                co_await std::move(sent);
            }
        }
    }

private:
    awaitable<void> notify(const events::Event& ev) {
        // Spares parsing the JSON of other events. The list must match the branches of notice_for:
        // a type added there alone would not get this far.
        if (ev.type != "approval.requested" && ev.type != "session.attention" && ev.type != "session.turn" &&
            ev.type != "run.finished")
            co_return;
        // With exceptions off, broken JSON gives a discarded value, which the object test below
        // turns away.
        auto parsed = nlohmann::json::parse(ev.json, nullptr, false);
        if (!parsed.is_object()) co_return;
        auto notice = notice_for(ev.type, parsed.value("data", nlohmann::json()), state_.get());
        if (!notice) co_return;
        auto shared = std::make_shared<const Notice>(std::move(*notice));
        // The list is read anew for every notice, so a changed subscription counts from the next
        // event on. The work holds its own copy of the db handle and does not touch this object
        // from another thread.
        auto work = [db = state_->db] { return list(*db); };
        auto subs = co_await util::run_blocking(*state_->blocking, work);
        if (!subs) {
            logging::warn(kTarget, "cannot read the push subscriptions", {{"error", subs.error().describe()}});
            co_return;
        }
        for (auto& s : *subs) {
            // The filter looks at the type of the notice; a subscription whose endpoint does not
            // parse is passed over as well.
            if (!s.wants(shared->type)) continue;
            auto endpoint = parse_endpoint(s.endpoint);
            if (!endpoint) continue;
            enqueue(std::make_shared<Delivery>(ex_, std::move(s), std::move(*endpoint), shared));
        }
    }

    // The queue counts deliveries under way as well as those waiting for a retry. When it is full
    // the front one, the oldest, makes room. The limit must be at least 1, because front() needs
    // an element.
    void enqueue(std::shared_ptr<Delivery> d) {
        if (queue_.size() >= options_.max_queued) {
            auto oldest = queue_.front();
            queue_.pop_front();
            oldest->dropped = true;
            // Wakes a delivery that sleeps between tries. One in the middle of a request is not
            // interrupted; it sees the flag once post() returns.
            oldest->timer.cancel();
            if (!warned_full_)
                logging::warn(kTarget, "too many push messages wait for their push services: the oldest are dropped",
                              {{"limit", std::to_string(options_.max_queued)}});
            warned_full_ = true;
        }
        queue_.push_back(d);
        // Set before the coroutine starts, since finish() erases by it. A list keeps this iterator
        // valid while other entries come and go.
        d->place = std::prev(queue_.end());
        asio::co_spawn(ex_, deliver(std::move(d)), asio::detached);
    }

    // Does nothing for a delivery enqueue() already took out, whose iterator is no longer valid.
    // The argument must not be the queue's own element, which the erase destroys; deliver() passes
    // its own copy. An empty queue arms the warning again.
    void finish(const std::shared_ptr<Delivery>& d) {
        if (d->dropped) return;
        queue_.erase(d->place);
        d->dropped = true;
        if (queue_.empty()) warned_full_ = false;
    }

    awaitable<void> deliver(std::shared_ptr<Delivery> d) {
        auto self = shared_from_this();
        auto point = from_base64url(d->sub.p256dh);
        auto secret = from_base64url(d->sub.auth);
        // A fresh sender key and salt are made inside encrypt(), once per device. Keys that cannot
        // be decoded or used end the delivery at once, as another try would meet the same ones.
        auto body = point && secret ? encrypt(d->notice->payload, *point, *secret)
                                    : util::Result<std::string>(util::Error{"keys not base64url"});
        if (!body) {
            logging::warn(kTarget, "cannot encrypt a push message", {{"error", body.error().describe()}});
            finish(d);
            co_return;
        }
        d->body = std::move(*body);
        for (;;) {
            ++d->tries;
            auto call = post(*d);
            Reply reply = co_await std::move(call);
            // Checked after each wait in this loop that leads to another try: while this coroutine
            // slept, enqueue() may have dropped the delivery.
            if (d->dropped) co_return;
            if (reply.status >= 200 && reply.status < 300) break;
            if (reply.status == 404 || reply.status == 410) {
                // The browser let the subscription go: no push will reach it again.
                auto work = [db = state_->db, id = d->sub.id, endpoint = d->sub.endpoint] {
                    return remove(*db, id, endpoint);
                };
                auto removed = co_await util::run_blocking(*state_->blocking, work);
                logging::info(kTarget, "push subscription dropped: its push service no longer knows it",
                              {{"id", d->sub.id}, {"status", std::to_string(reply.status)}});
                if (!removed) logging::warn(kTarget, "cannot drop a push subscription", {{"error", removed.error().describe()}});
                break;
            }
            // No answer, 429 and 5xx may pass with time. Any other status that gets here, such as
            // 400 or 403, would meet the same request again, so it ends the delivery.
            bool again = reply.status == 0 || reply.status == 429 || reply.status >= 500;
            // max_tries includes the first attempt: with 3, there are waits of 1 s and 2 s between
            // the posts and none after the last, unless the service names its own.
            if (!again || d->tries >= options_.max_tries) {
                logging::warn(kTarget, "push message not delivered",
                              {{"id", d->sub.id},
                               {"status", std::to_string(reply.status)},
                               {"error", reply.error},
                               {"tries", std::to_string(d->tries)}});
                break;
            }
            d->timer.expires_after(backoff(d->tries, reply.retry_after));
            // The result is ignored: a cancelled and an expired timer both come back here, and the
            // flag tells them apart.
            co_await d->timer.async_wait(use_tuple);
            if (d->dropped) co_return;
        }
        finish(d);
    }

    // A VAPID token per push service, made again an hour before it runs out.
    util::Result<std::string> token_for(const std::string& origin) {
        auto now = std::chrono::system_clock::now();
        auto it = tokens_.find(origin);
        // A token made at 08:00 expires at 20:00 and is reused until 19:00. The audience is part
        // of what is signed, hence one token per origin. A failure is not stored, so the next call
        // signs again.
        if (it != tokens_.end() && it->second.second - now > std::chrono::hours(1)) return it->second.first;
        auto expires = now + std::chrono::hours(12);
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
        auto token = vapid_token(key_.get(), origin, seconds, options_.subject);
        if (!token) return token.error();
        tokens_[origin] = {*token, expires};
        return token;
    }

    // One attempt on a new connection. The caller must keep the delivery alive until this ends, as
    // it is held by reference across every wait.
    awaitable<Reply> post(const Delivery& d) {
        Reply reply;
        // Asked for on each try, so a retry long after the first does not carry a token that has
        // run out.
        auto token = token_for(d.endpoint.origin);
        if (!token) {
            reply.error = token.error().describe();
            co_return reply;
        }
        http::request<http::string_body> req{http::verb::post, d.endpoint.target, 11};
        req.set(http::field::host, d.endpoint.host_header);
        req.set(http::field::user_agent, "mosswell-daemon");
        req.set("TTL", std::to_string(d.notice->ttl));
        req.set("Urgency", d.notice->urgency);
        req.set(http::field::content_type, "application/octet-stream");
        req.set(http::field::content_encoding, "aes128gcm");
        req.set(http::field::authorization, "vapid t=" + *token + ", k=" + public_b64_);
        req.body() = d.body;
        // Sets Content-Length from the body, so it has to come after the body is assigned.
        req.prepare_payload();

        // A fixed moment rather than a duration per step: time spent on the look-up is taken from
        // what connecting and the exchange have left. Each try gets a new one.
        auto deadline = std::chrono::steady_clock::now() + options_.request_limit;
        // The look-up cannot be bounded by the stream: a timer cancels it.
        auto resolver = std::make_shared<tcp::resolver>(ex_);
        asio::steady_timer lookup_limit(ex_, deadline);
        lookup_limit.async_wait([resolver](beast::error_code ec) {
            if (!ec) resolver->cancel();
        });
        auto [rec, endpoints] = co_await resolver->async_resolve(d.endpoint.host, d.endpoint.port, use_tuple);
        lookup_limit.cancel();
        if (rec) {
            // Only the timer cancels this resolver, so an aborted look-up means the limit was
            // reached.
            reply.error = rec == asio::error::operation_aborted ? "timed out looking up the host" : rec.message();
            co_return reply;
        }
        beast::tcp_stream tcp_stream(ex_);
        // Connecting, the TLS handshake, the request and the answer: one deadline for all of them.
        tcp_stream.expires_at(deadline);
        auto [cec, ep] = co_await tcp_stream.async_connect(endpoints, use_tuple);
        if (cec) {
            reply.error = cec == beast::error::timeout ? "timed out connecting" : cec.message();
            co_return reply;
        }
        if (!d.endpoint.tls) {
            auto exchanged = exchange(tcp_stream, req);
            reply = co_await std::move(exchanged);
            // The answer has been read by now, so an error while closing changes nothing.
            beast::error_code ignored;
            tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            co_return reply;
        }
        if (!tls_) {
            tls_.emplace(ssl::context::tls_client);
            beast::error_code ec;
            tls_->set_default_verify_paths(ec);
            // Only a warning, since peer verification stays on: without a matching root the
            // handshake fails and the message is not sent.
            if (ec) logging::warn(kTarget, "could not load the system's TLS roots", {{"error", ec.message()}});
        }
        ssl::stream<beast::tcp_stream> stream(std::move(tcp_stream), *tls_);
        beast::get_lowest_layer(stream).expires_at(deadline);
        beast::error_code ec;
        asio::ip::make_address(d.endpoint.host, ec);
        if (ec && !SSL_set_tlsext_host_name(stream.native_handle(), d.endpoint.host.c_str())) {
            reply.error = "cannot set the TLS server name";
            co_return reply;
        }
        // Both settings are needed, and before the handshake: the mode demands a valid certificate
        // chain, the callback that the certificate belongs to this host.
        stream.set_verify_mode(ssl::verify_peer);
        stream.set_verify_callback(ssl::host_name_verification(d.endpoint.host));
        auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
        if (hec) {
            reply.error = hec == beast::error::timeout ? "timed out in the TLS handshake" : "TLS: " + hec.message();
            co_return reply;
        }
        auto exchanged = exchange(stream, req);
        reply = co_await std::move(exchanged);
        co_return reply;
    }

    asio::any_io_executor ex_;
    std::shared_ptr<AppState> state_;
    Key key_;
    // The public point as base64url, sent beside each token so that the push service can check the
    // signature.
    std::string public_b64_;
    Options options_;
    std::optional<ssl::context> tls_;  // made for the first https push service, with the system's roots
    std::list<std::shared_ptr<Delivery>> queue_;
    bool warned_full_ = false;
    // By origin, the signed token and the time it expires.
    std::map<std::string, std::pair<std::string, std::chrono::system_clock::time_point>> tokens_;
};

}  // namespace

// A file that is there but does not parse is an error, not a reason for a new key: browsers
// subscribe against the public key, so replacing it would cut off the existing subscriptions.
util::Result<Key> load_or_create_key(const std::filesystem::path& data_dir) {
    auto path = data_dir / "push-key.pem";
    if (auto pem = util::read_file(path)) {
        auto key = from_pem(*pem);
        if (!key) return util::Error{key.error().message, 0, "read " + path.string()};
        return key;
    }
    auto key = generate_key();
    if (!key) return key.error();
    auto pem = to_pem(key->get());
    if (!pem) return pem.error();
    // Written before the key is handed out, so a key that would be gone after a restart is not
    // used. Mode 0600 keeps the private key to its owner.
    if (auto written = util::replace_file(path, *pem, 0600); !written) return written.error();
    return key;
}

Options options_from_env() {
    Options o;
    if (const char* subject = std::getenv("MOSSWELL_PUSH_SUBJECT")) {
        std::string_view s(subject);
        if (s.starts_with("mailto:") || s.starts_with("https://")) o.subject = s;
        else logging::warn(kTarget, "MOSSWELL_PUSH_SUBJECT is neither mailto: nor https:, left at its default");
    }
    return o;
}

// Blocks the calling thread while the sender works. An unusable key is logged and ends it before
// anything starts.
void run(std::shared_ptr<AppState> state, Key key, Options options) {
    // Taken before the key is moved into the sender.
    auto point = public_point(key.get());
    if (!point) {
        logging::error(kTarget, "push key unusable", {{"error", point.error().describe()}});
        return;
    }
    asio::io_context io(1);
    // This shared_ptr outlives io.run(), which watch() relies on, as it takes no reference of its
    // own.
    auto sender = std::make_shared<Sender>(io.get_executor(), std::move(state), std::move(key), base64url(*point),
                                           std::move(options));
    asio::co_spawn(io, sender->watch(), asio::detached);
    io.run();
}

}  // namespace push
