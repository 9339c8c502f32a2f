#include "relay/relay_server.hpp"

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/daemon.hpp"

namespace relay_test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::awaitable;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::optional<std::string> Handshake::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return std::nullopt;
}

struct RelayServer::Connection {
    virtual ~Connection() = default;
    virtual awaitable<void> write(const std::string& data, bool binary) = 0;
    virtual awaitable<void> ping(const std::string& payload) = 0;
    virtual awaitable<void> close() = 0;
    virtual void drop() = 0;
    bool reading = true;
};

struct ServerAccess {
    template <class Ws>
    struct Conn final : RelayServer::Connection {
        explicit Conn(std::shared_ptr<Ws> ws) : ws(std::move(ws)) {}
        awaitable<void> write(const std::string& data, bool binary) override {
            ws->binary(binary);
            co_await ws->async_write(asio::buffer(data), use_tuple);
        }
        awaitable<void> ping(const std::string& payload) override {
            websocket::ping_data p(payload);
            co_await ws->async_ping(p, use_tuple);
        }
        awaitable<void> close() override { co_await ws->async_close(websocket::close_code::normal, use_tuple); }
        void drop() override {
            beast::error_code ec;
            beast::get_lowest_layer(*ws).socket().close(ec);
        }
        std::shared_ptr<Ws> ws;
    };

    template <class Ws>
    static awaitable<void> serve(RelayServer* self, std::shared_ptr<Ws> ws) {
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        auto [rec, rn] = co_await http::async_read(ws->next_layer(), buffer, req, use_tuple);
        if (rec) co_return;
        Handshake h;
        h.target = std::string(req.target());
        for (const auto& f : req) {
            std::string name(f.name_string());
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            h.headers.emplace_back(name, std::string(f.value()));
        }
        {
            std::lock_guard lock(self->mutex_);
            self->handshakes_.push_back(std::move(h));
        }
        self->changed_.notify_all();
        if (self->options_.never_upgrade) {
            // Holds the connection and never answers, until the daemon gives up on it.
            char sink[512];
            for (;;) {
                auto [ec, n] = co_await beast::get_lowest_layer(*ws).socket().async_read_some(asio::buffer(sink), use_tuple);
                if (ec) break;
            }
            co_return;
        }
        if (self->options_.refuse_status) {
            http::response<http::string_body> res{static_cast<http::status>(self->options_.refuse_status), 11};
            res.body() = "refused";
            res.keep_alive(false);
            res.prepare_payload();
            co_await http::async_write(ws->next_layer(), res, use_tuple);
            beast::error_code ec;
            beast::get_lowest_layer(*ws).socket().close(ec);
            co_return;
        }
        ws->control_callback([self](websocket::frame_type kind, std::string_view payload) {
            if (kind != websocket::frame_type::pong) return;
            {
                std::lock_guard lock(self->mutex_);
                self->pongs_.emplace_back(payload);
            }
            self->changed_.notify_all();
        });
        auto [aec] = co_await ws->async_accept(req, use_tuple);
        if (aec) co_return;
        auto conn = std::make_shared<Conn<Ws>>(ws);
        self->latest_ = conn;
        self->connections_.push_back(conn);
        {
            std::lock_guard lock(self->mutex_);
            ++self->accepted_;
        }
        self->changed_.notify_all();
        beast::flat_buffer frames;
        while (conn->reading) {
            auto [ec, n] = co_await ws->async_read(frames, use_tuple);
            if (ec) break;
            if (ws->got_text()) {
                {
                    std::lock_guard lock(self->mutex_);
                    self->messages_.push_back(beast::buffers_to_string(frames.data()));
                }
                self->changed_.notify_all();
            }
            frames.consume(frames.size());
        }
    }

    static awaitable<void> handle(RelayServer* self, tcp::socket socket) {
        if (self->tls_) {
            using Ws = websocket::stream<ssl::stream<beast::tcp_stream>>;
            auto ws = std::make_shared<Ws>(std::move(socket), *self->tls_);
            auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, use_tuple);
            if (ec) co_return;
            co_await serve(self, ws);
        } else {
            using Ws = websocket::stream<beast::tcp_stream>;
            auto ws = std::make_shared<Ws>(std::move(socket));
            co_await serve(self, ws);
        }
    }

    static awaitable<void> accept(RelayServer* self) {
        for (;;) {
            auto [ec, socket] = co_await self->acceptor_.async_accept(use_tuple);
            if (ec) co_return;
            {
                std::lock_guard lock(self->mutex_);
                self->attempts_.push_back(Clock::now());
            }
            self->changed_.notify_all();
            asio::co_spawn(self->io_, handle(self, std::move(socket)), asio::detached);
        }
    }
};

RelayServer::RelayServer() : RelayServer(Options{}) {}

RelayServer::RelayServer(Options options)
    : options_(std::move(options)),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    if (!options_.cert.empty()) {
        tls_.emplace(ssl::context::tls_server);
        tls_->use_certificate_chain_file(options_.cert.string());
        tls_->use_private_key_file(options_.key.string(), ssl::context::pem);
    }
    asio::co_spawn(io_, ServerAccess::accept(this), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

RelayServer::~RelayServer() {
    asio::post(io_, [this] {
        beast::error_code ec;
        acceptor_.close(ec);
        for (auto& weak : connections_)
            if (auto c = weak.lock()) c->drop();
        latest_.reset();
    });
    // Everything ends once its socket is gone; a stuck handshake must not hang the test.
    for (int i = 0; i < 100 && !io_.stopped(); ++i) std::this_thread::sleep_for(20ms);
    io_.stop();
    thread_.join();
}

std::string RelayServer::base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<Clock::time_point> RelayServer::attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
}

std::vector<Handshake> RelayServer::handshakes() const {
    std::lock_guard lock(mutex_);
    return handshakes_;
}

bool RelayServer::wait_connections(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return accepted_ >= count; });
}

void RelayServer::run_on_io(std::function<awaitable<void>(Connection&)> action) {
    asio::co_spawn(
        io_,
        [this, &action]() -> awaitable<void> {
            auto conn = latest_;
            if (!conn) co_return;
            auto op = action(*conn);
            co_await std::move(op);
        },
        asio::use_future)
        .get();
}

void RelayServer::send(const std::string& text) {
    run_on_io([&](Connection& c) { return c.write(text, false); });
}
void RelayServer::send_binary(const std::string& data) {
    run_on_io([&](Connection& c) { return c.write(data, true); });
}
void RelayServer::ping(const std::string& payload) {
    run_on_io([&](Connection& c) { return c.ping(payload); });
}
void RelayServer::close() {
    run_on_io([](Connection& c) { return c.close(); });
}
void RelayServer::drop() {
    run_on_io([](Connection& c) -> awaitable<void> {
        c.drop();
        co_return;
    });
}
void RelayServer::stop_reading() {
    run_on_io([](Connection& c) -> awaitable<void> {
        c.reading = false;
        co_return;
    });
}

std::optional<std::string> RelayServer::next_message(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !messages_.empty(); })) return std::nullopt;
    std::string m = std::move(messages_.front());
    messages_.pop_front();
    return m;
}

std::vector<std::string> RelayServer::pongs() const {
    std::lock_guard lock(mutex_);
    return pongs_;
}

bool RelayServer::wait_pong(const std::string& payload, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        for (const auto& p : pongs_)
            if (p == payload) return true;
        return false;
    });
}

void make_certificate(const std::filesystem::path& dir, const std::string& name) {
    bool is_ip = !name.empty() && (std::isdigit(static_cast<unsigned char>(name[0])) || name.find(':') != std::string::npos);
    auto result = support::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                "/CN=" + name, "-addext", std::string("subjectAltName=") + (is_ip ? "IP:" : "DNS:") + name,
                                "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
    if (result.status != 0) throw std::runtime_error("openssl failed: " + result.output);
}

}  // namespace relay_test
