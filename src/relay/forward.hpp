#pragma once
// A relayed request served by the daemon's own router in this process, through its relay door:
// the same handlers and answers as a request over HTTP, without a trip through a socket. The
// relay's connection is what authenticates it (the relay accepted the daemon's token when it
// opened it), so the request carries no token of its own.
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

// Runs the request through `router` on `loop` (one of the request loops) and returns, on the
// caller's executor, the answer frame: the router's status and body, or 502 when the target is
// unusable or the answer takes longer than `limit`.
boost::asio::awaitable<std::string> forward(std::shared_ptr<const api::Router> router,
                                            boost::asio::any_io_executor loop, RelayRequest request,
                                            std::chrono::milliseconds limit = kLocalLimit);

}  // namespace relay
