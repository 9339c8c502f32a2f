#pragma once
// The HTTP/1.1 server: binding the listener and one coroutine per connection.
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "api/router.hpp"
#include "util/result.hpp"

namespace http_server {

// Resolves "host:port" (host names are looked up) and binds the first address that works.
util::Result<boost::asio::ip::tcp::acceptor> bind(boost::asio::io_context& io, std::string_view address);

// Every time limit of a connection, in one place. A client has `head` to send a whole request
// head, counted from the connection's start or from the first byte of a later request; `idle` to
// begin its next request on a kept-alive connection (nginx: client_header_timeout 60 s,
// keepalive_timeout 75 s); `body` to send the whole body once a route reads it, however steadily
// it trickles; `write` to take each answer (each write, so an answer sent in parts is bounded per
// part). A connection past any of them is closed. While the handler runs there is no limit: a
// handler may wait on purpose, and the client is not the one keeping it.
struct Limits {
    std::chrono::milliseconds head{60'000};
    std::chrono::milliseconds idle{75'000};
    std::chrono::milliseconds body{30'000};
    std::chrono::milliseconds write{30'000};
    // Out of descriptors, only a connection stalled on its client at least this long is shed.
    std::chrono::milliseconds shed_after{250};
};

// The TLS context for the next connection (a certificate issued again is served from then on);
// empty for a plain listener.
using TlsSource = std::function<std::shared_ptr<boost::asio::ssl::context>()>;

// A server context from PEM texts: the certificate (then any intermediates) and its private key.
// TLS 1.2 and later only.
util::Result<std::shared_ptr<boost::asio::ssl::context>> tls_context(const std::string& cert_chain_pem,
                                                                     const std::string& key_pem);

// Accepts connections until the process ends, handing them in turn to the connection loops: each
// an event loop of its own on its own thread, so that connections never contend for one loop.
// Out of descriptors, it closes the connection that has been stalled on its client longest (in
// any stage: head, idle, body or answer), so that clients queued behind slow ones are not shut out
// until a time limit passes.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const api::Router> router,
                                   std::vector<boost::asio::any_io_executor> connection_loops, Limits limits = {},
                                   TlsSource tls = {});

}  // namespace http_server
