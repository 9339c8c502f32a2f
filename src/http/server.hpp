#pragma once
// The HTTP/1.1 server: binding the listener and one coroutine per connection.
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

// Accepts connections until the process ends, handing them in turn to the connection loops: each
// an event loop of its own on its own thread, so that connections never contend for one loop.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const api::Router> router,
                                   std::vector<boost::asio::any_io_executor> connection_loops);

}  // namespace http_server
