#pragma once
// A small HTTP/1.1 client for calls to the daemon's own API over loopback. One instance is shared
// by many concurrent callers; idle connections are kept and reused.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "util/result.hpp"

namespace http_client {

struct Request {
    std::string method;  // sent exactly as written
    std::string target;  // origin form: path and optional query
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
};

struct Response {
    unsigned status = 0;
    // Empty when the body could not be read to its end; the status still counts.
    std::optional<std::string> body;
};

class Client {
public:
    // `limit` covers one request from the connection attempt to the end of the answer's body.
    Client(boost::asio::ip::tcp::endpoint endpoint, std::chrono::steady_clock::duration limit);

    // Fails when the request could not be sent or its status line and headers not read. Takes
    // the request by reference: the caller awaits the result and keeps it alive until then.
    boost::asio::awaitable<util::Result<Response>> send(const Request& request);

    // The URL a target is sent to, for descriptions.
    std::string url(std::string_view target) const;

private:
    std::optional<boost::beast::tcp_stream> take_idle();
    void put_idle(boost::beast::tcp_stream stream);

    boost::asio::ip::tcp::endpoint endpoint_;
    std::string host_;  // Host header value
    std::chrono::steady_clock::duration limit_;
    std::mutex mutex_;
    std::vector<boost::beast::tcp_stream> idle_;
};

// Escapes the characters that may not appear in a request target, drops a fragment, and checks
// the result. Fails when it still is not a valid origin-form target.
util::Result<std::string> encode_target(std::string_view target);

}  // namespace http_client
