/*
 * Serves canned HTTP replies on the loopback address, with one thread accepting and one more for
 * each connection. The path selects the reply and the query sets its delay or size. The mutex
 * guards the stop flag and the lists of sockets and threads, which the destructor uses to wake and
 * join everything.
 */
#include "relay/local_api.hpp"

#include <sys/socket.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace relay_test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Listening starts before the thread does, so clients can connect once the constructor returns,
// and a failed bind throws here.
LocalApi::LocalApi(std::uint16_t port) : acceptor_(io_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    accept_thread_ = std::thread([this] {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(io_);
            beast::error_code ec;
            acceptor_.accept(*socket, ec);
            std::lock_guard lock(mutex_);
            // Checked before the error, because the destructor's shutdown makes accept fail and
            // must end the loop, not repeat it.
            if (stopping_) return;
            if (ec) continue;
            sockets_.push_back(socket);
            threads_.emplace_back([this, socket] { serve(socket); });
        }
    });
}

LocalApi::~LocalApi() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Shutdown wakes blocked reads while leaving the handles open for the threads still using
        // them.
        for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    stop_cv_.notify_all();
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // Joined first because this thread alone adds to threads_; afterwards the list can be walked
    // without the lock.
    accept_thread_.join();
    for (auto& t : threads_) t.join();
}

void LocalApi::wait_ms(long ms) {
    std::unique_lock lock(mutex_);
    stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

void LocalApi::serve(std::shared_ptr<tcp::socket> socket) {
    // Kept across requests, as a read may already hold bytes of the next one.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        beast::error_code ec;
        http::read(*socket, buffer, req, ec);
        if (ec) return;
        std::string target(req.target());
        std::string path = target.substr(0, target.find('?'));
        auto number = [&](const std::string& key) {
            auto at = target.find(key + "=");
            // For /slow?ms=250&x=1 the text from 250 on is passed, and stol stops at the
            // ampersand.
            return at == std::string::npos ? 0L : std::stol(target.substr(at + key.size() + 1));
        };
        http::response<http::string_body> res{http::status::ok, 11};
        if (path == "/echo") {
            nlohmann::json headers = nlohmann::json::object();
            for (const auto& f : req) {
                std::string name(f.name_string());
                for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                headers[name] = std::string(f.value());
            }
            res.body() = nlohmann::json{{"method", std::string(req.method_string())},
                                        {"target", target},
                                        {"headers", headers},
                                        {"body", req.body()}}
                             .dump();
        } else if (path == "/slow") {
            wait_ms(number("ms"));
            res.body() = "slow " + std::to_string(number("ms"));
        } else if (path == "/bytes") {
            // The literal is split because b would otherwise be read as another hex digit of \xff.
            res.body() = "a\xff" "b\xc3";
        } else if (path == "/big") {
            res.body() = std::string(static_cast<std::size_t>(number("n")), 'x');
        } else if (path == "/partial") {
            // Promises 100 bytes but sends ten, so the client sees the body break off.
            std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
            asio::write(*socket, asio::buffer(head), ec);
            ::shutdown(socket->native_handle(), SHUT_RDWR);
            return;
        } else {
            res.result(http::status::not_found);
        }
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        http::write(*socket, res, ec);
        if (ec || !req.keep_alive()) return;
    }
}

}  // namespace relay_test
