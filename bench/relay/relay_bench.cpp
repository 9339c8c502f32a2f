// Relayed against direct: GET /status through a local WebSocket relay and the daemon's relay
// client, and the same requests straight over HTTP, with the same number in flight.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "support/daemon.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

struct Run {
    double seconds = 0;
    std::vector<double> latencies_ms;
    std::size_t failures = 0;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Direct: `inflight` keep-alive connections, each sending its share of requests in turn.
awaitable<void> direct_worker(std::uint16_t port, std::string auth, std::size_t* next, std::size_t total, Run* run) {
    auto ex = co_await asio::this_coro::executor;
    beast::tcp_stream stream(ex);
    co_await stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    beast::flat_buffer buffer;
    http::request<http::empty_body> req{http::verb::get, "/status", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::authorization, auth);
    while (*next < total) {
        ++*next;
        auto started = Clock::now();
        auto [wec, wn] = co_await http::async_write(stream, req, use_tuple);
        http::response<http::string_body> res;
        auto [rec, rn] = co_await http::async_read(stream, buffer, res, use_tuple);
        if (wec || rec || res.result_int() != 200) {
            ++run->failures;
            co_return;
        }
        run->latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
}

Run direct(std::uint16_t port, const std::string& token, std::size_t total, std::size_t inflight) {
    asio::io_context io;
    Run run;
    std::size_t next = 0;
    auto started = Clock::now();
    for (std::size_t i = 0; i < inflight; ++i)
        asio::co_spawn(io, direct_worker(port, "Bearer " + token, &next, total, &run), asio::detached);
    io.run();
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return run;
}

// Relayed: one WebSocket connection from the daemon; frames go out while fewer than `inflight`
// answers are pending.
struct RelaySide {
    std::vector<Clock::time_point> sent;
    std::size_t next = 0, done = 0, pending = 0;
    asio::steady_timer* wake = nullptr;
};

awaitable<void> relay_writer(websocket::stream<beast::tcp_stream>& ws, RelaySide& s, std::size_t total,
                             std::size_t inflight) {
    while (s.next < total) {
        while (s.pending >= inflight) {
            s.wake->expires_at(Clock::time_point::max());
            co_await s.wake->async_wait(use_tuple);
        }
        std::string frame = R"({"requestId":")" + std::to_string(s.next) + R"(","method":"GET","path":"/status"})";
        s.sent[s.next] = Clock::now();
        ++s.next;
        ++s.pending;
        co_await ws.async_write(asio::buffer(frame), asio::use_awaitable);
    }
}

awaitable<void> relay_reader(websocket::stream<beast::tcp_stream>& ws, RelaySide& s, std::size_t total, Run& run) {
    beast::flat_buffer buffer;
    while (s.done < total) {
        co_await ws.async_read(buffer, asio::use_awaitable);
        auto answer = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
        auto id = std::stoul(answer["requestId"].get<std::string>());
        if (answer["status"] != 200) ++run.failures;
        run.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s.sent[id]).count());
        ++s.done;
        --s.pending;
        s.wake->cancel();
    }
}

awaitable<void> relay_session(tcp::acceptor& acceptor, std::size_t total, std::size_t inflight, Run& run) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    co_await ws.async_accept(asio::use_awaitable);
    ws.text(true);
    asio::steady_timer wake(co_await asio::this_coro::executor);
    RelaySide side;
    side.sent.resize(total);
    side.wake = &wake;
    auto started = Clock::now();
    using namespace asio::experimental::awaitable_operators;
    auto w = relay_writer(ws, side, total, inflight);
    auto r = relay_reader(ws, side, total, run);
    co_await (std::move(w) && std::move(r));
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
}

void print_row(const char* name, const Run& r, std::size_t total, double direct_rate) {
    double rate = static_cast<double>(total) / r.seconds;
    std::printf("| %-8s | %8zu | %8zu | %9.3f | %10.0f | %7.3f | %7.3f | %15.2f |\n", name, total, r.failures,
                r.seconds, rate, percentile(r.latencies_ms, 0.5), percentile(r.latencies_ms, 0.99),
                rate / direct_rate);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t total = argc > 1 ? std::stoul(argv[1]) : 10000;
    std::size_t inflight = argc > 2 ? std::stoul(argv[2]) : 100;

    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    support::TempDir home;
    support::write_file(home.path() / ".kestrin" / "relay-url",
                        "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
    support::Daemon::Options options;
    options.relay_url = false;
    options.env["MOSSWELL_LOG"] = "warn";
    support::Daemon daemon(home.path(), options);
    auto token = daemon.token();

    // Warm both paths a little, then measure direct first and relayed second.
    direct(daemon.port(), token, 1000, inflight);
    Run d = direct(daemon.port(), token, total, inflight);

    Run relayed;
    asio::co_spawn(io, relay_session(acceptor, total, inflight, relayed), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();

    double direct_rate = static_cast<double>(total) / d.seconds;
    std::printf("GET /status, %zu requests, %zu in flight, daemon on %u cores\n\n", total, inflight,
                std::thread::hardware_concurrency());
    std::printf("| path     | requests | failures | seconds   | requests/s | p50 ms  | p99 ms  | ratio to direct |\n");
    std::printf("|----------|----------|----------|-----------|------------|---------|---------|-----------------|\n");
    print_row("direct", d, total, direct_rate);
    print_row("relayed", relayed, total, direct_rate);
    return d.failures || relayed.failures ? 1 : 0;
}
