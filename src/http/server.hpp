#pragma once
// The HTTP/1.1 server: binding the listener and one coroutine per connection.
#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/router.hpp"
#include "util/result.hpp"

namespace http_server {

// Resolves "host:port" (host names are looked up) and binds the first address that works.
util::Result<boost::asio::ip::tcp::acceptor> bind(boost::asio::io_context& io, std::string_view address);

// How long a client may take, as common servers allow (nginx: client_header_timeout 60 s,
// keepalive_timeout 75 s): to send a whole request head, counted from the connection's start or
// from the first byte of a later request; and to begin its next request on a kept-alive
// connection. A connection past either limit is closed without an answer.
struct Limits {
    std::chrono::milliseconds head{60'000};
    std::chrono::milliseconds idle{75'000};
};

// Accepts connections until the process ends, handing them in turn to the connection loops: each
// an event loop of its own on its own thread, so that connections never contend for one loop.
// Out of descriptors, it closes the connection that has waited longest for a request head, so
// that clients queued behind slow ones are not shut out until the head limit passes.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const api::Router> router,
                                   std::vector<boost::asio::any_io_executor> connection_loops, Limits limits = {});

}  // namespace http_server
