#pragma once
// The HTTPS listener beside the plain one: the same router, with the daemon's own certificate
// (signed by its authority in the data folder) or one of the user's.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "api/router.hpp"
#include "http/server.hpp"
#include "util/result.hpp"
#include "app_state.hpp"

namespace tls_listener {

// MOSSWELL_TLS_BIND_ADDR, or 0.0.0.0:7443.
std::string bind_address();

// A bound listener and where its certificate comes from.
struct Listener {
    boost::asio::ip::tcp::acceptor acceptor;
    http_server::TlsSource tls;
};

// Loads or makes the certificates and binds the listener, before the plain one is bound, so that
// a client that finds the daemon answering finds both; sets the authority the phone is offered in
// `state`. An error says why HTTPS is off; the plain listener serves all the same.
util::Result<Listener> prepare(boost::asio::io_context& io, AppState& state, const std::filesystem::path& data_dir);

// Serves the router on `loops`, saying so in the log.
void start(boost::asio::io_context& io, Listener listener, std::shared_ptr<const api::Router> router,
           const std::vector<boost::asio::any_io_executor>& loops);

}  // namespace tls_listener
