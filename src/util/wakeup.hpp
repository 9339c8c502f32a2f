#pragma once
// One coroutine that waits, on its own single-threaded loop, until another thread wakes it or a
// deadline passes. The wake is posted to that loop, so it is never lost between the waiter's last
// look at what it waits for and the start of its wait: the loop cannot run it in between.
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace util {

class Wakeup : public std::enable_shared_from_this<Wakeup> {
public:
    explicit Wakeup(boost::asio::any_io_executor loop) : timer_(std::move(loop)) {}

    // From any thread.
    void wake() {
        boost::asio::post(timer_.get_executor(), [self = shared_from_this()] {
            self->woken_ = true;
            self->timer_.cancel();
        });
    }

    // On the loop: true when woken (now or earlier), false when the deadline passed first. A wake
    // is used up by the wait that sees it.
    boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline) {
        if (!woken_) {
            timer_.expires_at(deadline);
            co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        bool woken = woken_;
        woken_ = false;
        co_return woken;
    }

private:
    boost::asio::steady_timer timer_;
    bool woken_ = false;
};

}  // namespace util
