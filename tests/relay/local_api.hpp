#pragma once
// A plain HTTP server standing where the daemon's API would listen, for relay tests that need
// answers the API does not give (slow, broken, not UTF-8) or need to see the forwarded request.
//   /echo     200 {"method","target","headers":{name:value},"body"}
//   /slow?ms=N  answers "slow <N>" after N milliseconds
//   /bytes    200 with a body that is not UTF-8
//   /big?n=N  200 with N bytes
//   /partial  promises 100 bytes, sends 10 and closes
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace relay_test {

class LocalApi {
public:
    explicit LocalApi(std::uint16_t port);
    ~LocalApi();
    LocalApi(const LocalApi&) = delete;
    LocalApi& operator=(const LocalApi&) = delete;

private:
    void serve(std::shared_ptr<boost::asio::ip::tcp::socket> socket);
    void wait_ms(long ms);

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread accept_thread_;
    std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
    std::vector<std::thread> threads_;
};

}  // namespace relay_test
