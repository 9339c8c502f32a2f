#pragma once
// The relay client in this process, answering through the daemon's router with a few more routes
// that the API does not have, for relay tests that need such answers:
//   /echo       200 {"method","target","headers":{name:value}} (GET, PUT)
//   /slow?ms=N  answers "slow <N>" after N milliseconds
//   /bytes      200 with a body that is not UTF-8
//   /big?n=N    200 with N bytes
// HOME is set to `home` for the process (the relay reads its relay-url there).
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

namespace relay_test {

class LocalHost {
public:
    LocalHost(const std::filesystem::path& home, const std::string& relay_base);
    ~LocalHost();
    LocalHost(const LocalHost&) = delete;
    LocalHost& operator=(const LocalHost&) = delete;
    const std::string& token() const { return token_; }

private:
    std::string token_ = "0123456789abcdef0123456789abcdef";
    boost::asio::io_context io_{1};
    std::thread thread_;
};

}  // namespace relay_test
