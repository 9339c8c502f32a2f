#pragma once
// Runs blocking work (file scans, store statements, child programs) on the blocking pool and
// resumes the awaiting coroutine on its own executor.
//
// The work is taken by reference: keep it in a named local of the awaiting coroutine. GCC 12
// destroys non-trivial temporaries of a co_await expression twice, so none may be passed here.
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace util {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool, F& work) {
    using R = std::invoke_result_t<F&>;
    F* w = &work;
    co_return co_await boost::asio::co_spawn(
        pool.get_executor(), [w]() -> boost::asio::awaitable<R> { co_return (*w)(); }, boost::asio::use_awaitable);
}

}  // namespace util
