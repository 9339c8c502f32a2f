#pragma once
// The outgoing WebSocket connection to the cloud relay, through which remote clients reach the
// local API. The daemon is the "host" side: it connects, answers relayed requests, and reconnects.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/router.hpp"
#include "util/result.hpp"

namespace relay {

// The daemon's own relay service, used when ~/.kestrin/relay-url gives none.
inline constexpr std::string_view kBuiltinBaseUrl = "https://relay.mosswell.dev";

// ~/.kestrin/<name>; fails with "no home directory" when the home cannot be determined.
util::Result<std::filesystem::path> config_path(std::string_view name);

// The base URL for the next attempt: the trimmed contents of relay-url, or the built-in one when
// that file is missing, unreadable, not UTF-8 or blank.
std::string base_url(const std::filesystem::path& relay_url_file);

// "<base>/v1/connect/<first 16 characters of the token>?role=host", the base trimmed, stripped
// of trailing slashes and with https:// and http:// mapped to wss:// and ws://.
std::string websocket_url(std::string_view base, std::string_view token);

// Connects with `token`, serves and reconnects for ever. Runs on the executor it is spawned on;
// slow set-up work goes to `blocking`. Relayed requests are answered by `router` through its relay
// door, on `request_loops` in turn (the HTTP server's loops; none: the executor run is spawned on).
boost::asio::awaitable<void> run(std::shared_ptr<const api::Router> router, std::string token,
                                 std::shared_ptr<boost::asio::thread_pool> blocking,
                                 std::vector<boost::asio::any_io_executor> request_loops);

}  // namespace relay
