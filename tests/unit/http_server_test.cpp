#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
        http_server::Limits limits{milliseconds(400), milliseconds(700), milliseconds(600), milliseconds(500)};
        auto router = api::build_router(state);
        // A large answer, and a handler that waits on purpose far longer than any client limit.
        router->add(boost::beast::http::verb::get, "/big", api::BodyKind::None,
                    [](std::shared_ptr<AppState>, api::Request&) -> boost::asio::awaitable<api::Response> {
                        co_return api::text_response(200, std::string(64 * 1024 * 1024, 'x'));
                    });
        router->add(boost::beast::http::verb::get, "/wait", api::BodyKind::None,
                    [](std::shared_ptr<AppState>, api::Request&) -> boost::asio::awaitable<api::Response> {
                        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, milliseconds(1500));
                        co_await timer.async_wait(boost::asio::use_awaitable);
                        co_return api::text_response(200, "\"ok\" after waiting");
                    });
        boost::asio::co_spawn(io_, http_server::serve(std::move(*acceptor), router, {io_.get_executor()}, limits),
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

// Each stalled peer is let go within its limit (scaled down here: body 600 ms, write 500 ms),
// while a handler that waits on purpose is not.
TEST_F(ServerLimits, StalledPeersAreLetGo) {
    struct Case {
        const char* name;
        std::string head;
        milliseconds trickle;  // then one body byte per this much
        bool read_answer;      // false: the client never reads
        milliseconds at_least, at_most;
        bool answered;
    } cases[] = {
        {"body one byte per 100 ms",
         "POST /tasks HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\nContent-Type: application/json\r\n"
         "Content-Length: 100000\r\n\r\n",
         milliseconds(100), true, milliseconds(550), milliseconds(1500), false},
        {"body that never comes",
         "POST /tasks HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\nContent-Type: application/json\r\n"
         "Content-Length: 10\r\n\r\n",
         milliseconds(0), true, milliseconds(550), milliseconds(1500), false},
        {"client never reads a large answer", "GET /big HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n\r\n",
         milliseconds(0), false, milliseconds(1500), milliseconds(4000), false},
        {"handler waits longer than every limit",
         "GET /wait HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n\r\n", milliseconds(0), true,
         milliseconds(1400), milliseconds(3000), true},
    };
    for (const auto& c : cases) {
        int fd = connect_client();
        send_text(fd, c.head);
        auto started = clock_type::now();
        bool closed = false;
        std::string got;
        while (!closed && clock_type::now() - started < seconds(5)) {
            if (c.read_answer) {
                got += receive(fd, c.trickle.count() ? c.trickle : milliseconds(100), closed);
                if (c.answered && got.find("after waiting") != std::string::npos) break;
            } else {
                // Never reads until the limit is long past; then what arrives must end early.
                std::this_thread::sleep_for(c.at_most);
                std::size_t total = 0;
                timeval wait{2, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
                for (;;) {
                    char buf[65536];
                    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    total += static_cast<std::size_t>(n);
                }
                closed = total < 64u * 1024 * 1024;
                break;
            }
            if (c.trickle.count() && !closed) ::send(fd, " ", 1, MSG_NOSIGNAL);
        }
        auto took = clock_type::now() - started;
        EXPECT_GE(took, c.at_least) << c.name;
        // A client that never reads waits out `at_most` itself; the answer ending short proves the cut.
        if (c.read_answer) {
            EXPECT_LT(took, c.at_most) << c.name;
        }
        if (c.answered) {
            EXPECT_NE(got.find("200 OK"), std::string::npos) << c.name;
        } else {
            EXPECT_TRUE(closed) << c.name;
            EXPECT_EQ(got.find("200 OK"), std::string::npos) << c.name;
        }
        ::close(fd);
    }
}

// The process's descriptor limit lowered for a while (the server and its clients share it here).
struct DescriptorLimit {
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    rlimit saved{};
};

int open_descriptors() {
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
    return n;
}

// At 256 descriptors, held long polls and streams give way, oldest first, to the requests that
// come after them: a shed long poll is answered "nothing new" with the current `next` and its
// connection closed, a shed stream ends, and a normal request is answered at once.
TEST_F(ServerLimits, HeldRequestsGiveWayWhenDescriptorsRunOut) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's vptr check tests memory through a pipe; with every descriptor taken on purpose it
    // cannot, and reports each virtual call as one on an invalid object.
    GTEST_SKIP() << "needs descriptors the sanitizers take for themselves";
#endif
    const std::string poll = "GET /events?after=0&wait=25 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n\r\n";
    const std::string stream = "GET /events/stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n\r\n";
    struct Case {
        const char* name;
        int polls, streams;  // polls first, then streams
    } cases[] = {{"long polls", 150, 0}, {"streams", 0, 150}, {"long polls, then streams", 75, 75}};
    for (const auto& c : cases) {
        // Sockets for every client are made first: afterwards only the server takes descriptors.
        std::vector<int> held;
        for (int i = 0; i < c.polls + c.streams; ++i) held.push_back(::socket(AF_INET, SOCK_STREAM, 0));
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        DescriptorLimit limit(256);
        int room = 256 - open_descriptors();
        ASSERT_LT(room, c.polls + c.streams) << c.name << ": every held request would fit";

        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < c.polls + c.streams; ++i) {
            ASSERT_EQ(::connect(held[i], reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << c.name;
            send_text(held[i], i < c.polls ? poll : stream);
            std::this_thread::sleep_for(milliseconds(2));  // in order of age
        }
        std::this_thread::sleep_for(milliseconds(300));

        auto started = clock_type::now();
        ASSERT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << c.name;
        send_text(probe, request_);
        bool closed = false;
        std::string got = receive(probe, milliseconds(3000), closed);
        EXPECT_NE(got.find("200 OK"), std::string::npos) << c.name;
        EXPECT_LT(clock_type::now() - started, milliseconds(1000)) << c.name;

        // What each held client got: the shed ones an early end, the youngest nothing yet.
        int shed = 0;
        int youngest_shed = -1;
        for (int i = 0; i < c.polls + c.streams; ++i) {
            std::string answer = receive(held[i], milliseconds(20), closed);
            if (i < c.polls) {
                if (answer.empty()) continue;
                EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.name << answer;
                EXPECT_NE(answer.find("\"events\":[],\"next\":0}"), std::string::npos) << c.name << answer;
            } else {
                if (!closed) continue;
                EXPECT_NE(answer.find("text/event-stream"), std::string::npos) << c.name << answer;
            }
            ++shed;
            youngest_shed = i;
        }
        EXPECT_GE(shed, c.polls + c.streams - room) << c.name;
        // Oldest first: every client older than the youngest one shed was shed too.
        EXPECT_EQ(shed, youngest_shed + 1) << c.name;
        for (int fd : held) ::close(fd);
        ::close(probe);
        std::this_thread::sleep_for(milliseconds(300));  // the server lets go of them
    }
}

}  // namespace
