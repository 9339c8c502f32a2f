#pragma once
// A request that a handler keeps waiting on purpose: a long poll, an event stream, an agent's
// permission hook waiting for a decision. The door that brought it may end the wait from
// outside: the HTTP server when the client hangs up, or when descriptors run out and the wait is
// one that can end early. One per connection, made by the door; the handler marks the span it
// holds and looks at `ended()` each time its waiter wakes.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "util/wakeup.hpp"

namespace api {

class Hold : public std::enable_shared_from_this<Hold> {
public:
    enum class End { None, Shed, ClientGone };
    using steady = std::chrono::steady_clock;

    explicit Hold(boost::asio::any_io_executor loop) : loop_(std::move(loop)) {}

    // The door's side, set before the first request: run on the loop when a hold begins and when
    // it ends (the server watches for the client's close in between).
    std::function<void()> on_begin;
    std::function<void()> on_finish;

    // From any thread: ends the hold in progress, if any, waking its handler. A wait that may be
    // shed is ended only once (`claim_sheddable` first).
    void end(End why);
    // From any thread: since when the hold in progress may be shed (0: none), and taking it so
    // that it is not chosen twice.
    steady::rep sheddable_since() const { return sheddable_since_.load(std::memory_order_relaxed); }
    bool claim_sheddable(steady::rep since) { return sheddable_since_.compare_exchange_strong(since, 0); }

    // On the loop, by the door before each request: nothing has ended yet.
    void reset() { end_ = End::None; }

    // The handler's side, on the loop. While a Span lives the request is held: `waiter` is woken
    // when the hold is ended from outside.
    class Span {
    public:
        Span(std::shared_ptr<Hold> hold, std::shared_ptr<util::Wakeup> waiter, bool sheddable);
        ~Span();
        Span(const Span&) = delete;
        Span& operator=(const Span&) = delete;

    private:
        std::shared_ptr<Hold> hold_;
    };
    // Why the hold was ended from outside (None while it was not). On the loop.
    End ended() const { return end_; }

private:
    boost::asio::any_io_executor loop_;
    std::atomic<steady::rep> sheddable_since_{0};
    // On the loop only.
    bool held_ = false;
    End end_ = End::None;
    std::weak_ptr<util::Wakeup> waiter_;
};

// Why a held request should stop waiting; None for a request without a hold (relayed ones).
inline Hold::End ended(const std::shared_ptr<Hold>& hold) { return hold ? hold->ended() : Hold::End::None; }

}  // namespace api
