#include "relay/local_host.hpp"

#include <cstdlib>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/router.hpp"
#include "app_state.hpp"
#include "relay/relay.hpp"

namespace relay_test {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;

namespace {

long number(const api::Request& req, const std::string& key) {
    auto at = req.query.find(key + "=");
    return at == std::string::npos ? 0L : std::stol(req.query.substr(at + key.size() + 1));
}

awaitable<api::Response> echo(std::shared_ptr<AppState>, api::Request& req) {
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& f : *req.headers) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        headers[name] = std::string(f.value());
    }
    std::string target = req.path + (req.query.empty() ? "" : "?" + req.query);
    co_return api::json_response(
        200, {{"method", std::string(http::to_string(req.method))}, {"target", target}, {"headers", headers}});
}

awaitable<api::Response> slow(std::shared_ptr<AppState>, api::Request& req) {
    long ms = number(req, "ms");
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
    co_return api::text_response(200, "slow " + std::to_string(ms));
}

}  // namespace

LocalHost::LocalHost(const std::filesystem::path& home, const std::string& relay_base) {
    std::filesystem::create_directories(home / ".kestrin");
    std::ofstream(home / ".kestrin" / "relay-url") << relay_base << "\n";
    ::setenv("HOME", home.c_str(), 1);
    auto state = std::make_shared<AppState>();
    state->auth_token = token_;
    auto router = api::build_router(state);
    router->add(http::verb::get, "/echo", api::BodyKind::None, echo);
    router->add(http::verb::put, "/echo", api::BodyKind::None, echo);
    router->add(http::verb::get, "/slow", api::BodyKind::None, slow);
    router->add(http::verb::get, "/bytes", api::BodyKind::None,
                [](std::shared_ptr<AppState>, api::Request&) -> awaitable<api::Response> {
                    co_return api::text_response(200, "a\xff" "b\xc3");
                });
    router->add(http::verb::get, "/big", api::BodyKind::None,
                [](std::shared_ptr<AppState>, api::Request& req) -> awaitable<api::Response> {
                    co_return api::text_response(200, std::string(static_cast<std::size_t>(number(req, "n")), 'x'));
                });
    asio::co_spawn(io_, relay::run(router, token_, std::make_shared<asio::thread_pool>(1), {io_.get_executor()}),
                   asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

LocalHost::~LocalHost() {
    io_.stop();
    thread_.join();
}

}  // namespace relay_test
