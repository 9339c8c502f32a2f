#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "api/router.hpp"
#include "app_state.hpp"
#include "http/server.hpp"

namespace {

using namespace std::chrono;
using clock_type = steady_clock;

// The real server on a loopback port, with short time limits.
class ServerLimits : public ::testing::Test {
protected:
    void SetUp() override {
        auto state = std::make_shared<AppState>();
        state->auth_token = "tok";
        auto acceptor = http_server::bind(io_, "127.0.0.1:0");
        ASSERT_TRUE(acceptor);
        port_ = acceptor->local_endpoint().port();
        http_server::Limits limits{milliseconds(400), milliseconds(700)};
        boost::asio::co_spawn(io_,
                              http_server::serve(std::move(*acceptor), api::build_router(state), {io_.get_executor()},
                                                 limits),
                              boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        io_.stop();
        thread_.join();
    }

    int connect_client() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    }
    static void send_text(int fd, const std::string& text) {
        EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    // Reads what arrives within `wait`; `closed` tells whether the server closed the connection.
    static std::string receive(int fd, milliseconds wait, bool& closed) {
        std::string got;
        closed = false;
        auto deadline = clock_type::now() + wait;
        for (;;) {
            auto left = duration_cast<milliseconds>(deadline - clock_type::now()).count();
            if (left <= 0) return got;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) return got;
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                closed = true;
                return got;
            }
            got.append(buf, static_cast<std::size_t>(n));
            if (got.find("\r\n\r\n") != std::string::npos && got.find("\"ok\"") != std::string::npos) return got;
        }
    }

    const std::string request_ = "GET /status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n\r\n";
    boost::asio::io_context io_{1};
    std::thread thread_;
    std::uint16_t port_ = 0;
};

TEST_F(ServerLimits, AHeadSentTooSlowlyIsCutOff) {
    int fd = connect_client();
    auto started = clock_type::now();
    bool closed = false;
    std::string got;
    // One byte every 100 ms: never idle for long, yet the head is never done in time.
    for (char c : request_) {
        send_text(fd, std::string(1, c));
        got += receive(fd, milliseconds(100), closed);
        if (closed) break;
    }
    auto took = clock_type::now() - started;
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
    EXPECT_GE(took, milliseconds(350));
    EXPECT_LT(took, milliseconds(1500));
    ::close(fd);
}

TEST_F(ServerLimits, AnIdleKeptAliveConnectionIsClosedAndTheHeadTimeCountsFromItsFirstByte) {
    int fd = connect_client();
    bool closed = false;
    send_text(fd, request_);
    EXPECT_NE(receive(fd, milliseconds(2000), closed).find("200 OK"), std::string::npos);
    // Idle for most of the idle limit, then a head spread over most of the head limit: answered.
    std::this_thread::sleep_for(milliseconds(500));
    send_text(fd, request_.substr(0, 5));
    std::this_thread::sleep_for(milliseconds(250));
    send_text(fd, request_.substr(5));
    EXPECT_NE(receive(fd, milliseconds(2000), closed).find("200 OK"), std::string::npos);
    EXPECT_FALSE(closed);

    auto idle_from = clock_type::now();
    EXPECT_EQ(receive(fd, milliseconds(3000), closed), "");
    auto idle = clock_type::now() - idle_from;
    EXPECT_TRUE(closed);
    EXPECT_GE(idle, milliseconds(600));
    EXPECT_LT(idle, milliseconds(1500));
    ::close(fd);

    // A connection that never sends anything has the head limit from its start.
    fd = connect_client();
    auto started = clock_type::now();
    EXPECT_EQ(receive(fd, milliseconds(3000), closed), "");
    EXPECT_TRUE(closed);
    EXPECT_LT(clock_type::now() - started, milliseconds(650));
    ::close(fd);
}

}  // namespace
