#pragma once
// A real WebSocket server (Beast) playing the cloud relay for the daemon under test. It runs on its
// own thread; the test drives it from outside and reads what the daemon sent.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace relay_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Handshake {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
    std::optional<std::string> header(const std::string& name) const;
};

class RelayServer {
public:
    struct Options {
        unsigned refuse_status = 0;  // answer the opening request with this status instead of 101
        std::filesystem::path cert;  // with key: serve TLS
        std::filesystem::path key;
        bool never_upgrade = false;  // read the opening request and never answer it
    };

    RelayServer();
    explicit RelayServer(Options options);
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" (https for TLS), as a relay-url would hold it.
    std::string base_url() const;

    // Times of every TCP connection the daemon opened.
    std::vector<Clock::time_point> attempts() const;
    // Opening requests of completed WebSocket handshakes, in order.
    std::vector<Handshake> handshakes() const;
    // Waits until `count` WebSocket connections were accepted.
    bool wait_connections(std::size_t count, std::chrono::milliseconds timeout = 20s);

    // On the latest connection. Each call returns once the frame was written.
    void send(const std::string& text);
    void send_binary(const std::string& data);
    void ping(const std::string& payload);
    // A closing handshake from the relay's side.
    void close();
    // Drops the TCP connection without a closing handshake.
    void drop();
    // Stops reading from the latest connection (the daemon's writes then fill the TCP window).
    void stop_reading();

    // Next text message from the daemon (any connection), or nullopt after the timeout.
    std::optional<std::string> next_message(std::chrono::milliseconds timeout = 15s);
    // Pong payloads received so far.
    std::vector<std::string> pongs() const;
    bool wait_pong(const std::string& payload, std::chrono::milliseconds timeout = 5s);

    struct Connection;

private:
    void run_on_io(std::function<boost::asio::awaitable<void>(Connection&)> action);

    Options options_;
    boost::asio::io_context io_;
    std::optional<boost::asio::ssl::context> tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> attempts_;
    std::vector<Handshake> handshakes_;
    std::deque<std::string> messages_;
    std::vector<std::string> pongs_;
    std::size_t accepted_ = 0;
    std::shared_ptr<Connection> latest_;  // these two on the io thread only
    std::vector<std::weak_ptr<Connection>> connections_;

    friend struct ServerAccess;
};

// A self-signed certificate and key for `name` (an IP address or a DNS name), made with openssl.
void make_certificate(const std::filesystem::path& dir, const std::string& name);

}  // namespace relay_test
