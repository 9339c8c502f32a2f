#pragma once
// A relayed request served by the daemon's own router in this process: the same token check,
// handlers and answers as a request over HTTP, without a trip through a socket.
#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/router.hpp"
#include "relay/frames.hpp"
#include "util/result.hpp"

namespace relay {

// The longest a relayed request may take; past it the relay gets a 502.
inline constexpr std::chrono::milliseconds kLocalLimit{10'000};

// Escapes the characters that may not appear in a request target, drops a fragment, and checks
// the result. Fails when it still is not a valid origin-form target.
util::Result<std::string> encode_target(std::string_view target);

// Runs the request through `router` on `executor` (a strand, or a loop of one thread), presenting "Bearer <token>" as its
// authorization, and returns the answer frame: the router's status and body, or 502 when the
// target is unusable or the answer takes longer than `limit`.
boost::asio::awaitable<std::string> forward(std::shared_ptr<const api::Router> router,
                                            boost::asio::any_io_executor executor, RelayRequest request,
                                            std::string token, std::chrono::milliseconds limit = kLocalLimit);

}  // namespace relay
