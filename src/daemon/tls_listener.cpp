/*
 * Chooses the certificate HTTPS is served with, binds its port and starts the accept loop.
 * prepare() runs first and returns a Listener, which start() consumes. The choice between the
 * user's certificate and the daemon's own is made once and ends in a source function that serve()
 * calls for each accepted connection. The daemon's own source can so hand out a new context while
 * running, and sessions already open keep theirs through their shared pointer.
 */
#include "tls_listener.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "logging.hpp"
#include "tls/certificates.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace tls_listener {
namespace {

constexpr std::string_view kTarget = "mosswell_daemon::tls";
// How often, at most, the machine's names are looked at again (on a new connection only, so an
// idle daemon does nothing).
constexpr std::chrono::seconds kNamesCheck{60};

std::string host_name() {
    char buf[256] = {};
    // One byte less than the buffer is offered, so a name cut at 255 bytes still ends in the zero
    // the initializer put there.
    if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return buf;
}

// The user's own certificate (MOSSWELL_TLS_CERT and MOSSWELL_TLS_KEY), or nothing when neither is
// set; an error names what is wrong.
util::Result<std::shared_ptr<boost::asio::ssl::context>> users_own(const char* cert_path, const char* key_path) {
    // The null tests come before the dereferences; one variable set without the other is an error,
    // with no fallback to the daemon's own certificate.
    if (!cert_path || !key_path || !*cert_path || !*key_path)
        return util::Error{"MOSSWELL_TLS_CERT and MOSSWELL_TLS_KEY must both be set"};
    auto cert = util::read_file(cert_path);
    if (!cert) return util::Error{"cannot be read", 0, std::string("MOSSWELL_TLS_CERT ") + cert_path};
    auto key = util::read_file(key_path);
    if (!key) return util::Error{"cannot be read", 0, std::string("MOSSWELL_TLS_KEY ") + key_path};
    return http_server::tls_context(*cert, *key);
}

// The daemon's own certificate, issued again when the machine's names or addresses change.
class OwnCertificate {
public:
    OwnCertificate(tls::Paths paths, tls::Identity authority) : paths_(std::move(paths)), authority_(std::move(authority)) {}

    util::Status issue() {
        names_ = tls::current_machine_names();
        checked_ = std::chrono::steady_clock::now();
        auto server = tls::load_or_issue_server(paths_, authority_, names_);
        if (!server) return server.error();
        auto ctx = http_server::tls_context(server->cert_pem, server->key_pem);
        if (!ctx) return ctx.error();
        // Replaced only once every step has succeeded: after a failure current() goes on handing
        // out the previous context.
        context_ = *ctx;
        return util::success();
    }

    // Takes no lock: the only caller is the accept loop in serve(), which asks for one connection
    // at a time.
    std::shared_ptr<boost::asio::ssl::context> current() {
        auto now = std::chrono::steady_clock::now();
        if (now - checked_ >= kNamesCheck) {
            // Stamped whether or not the names differ, so the lookup runs at most once per
            // interval: after a check at 0 s, a connection at 59 s gets the context as it is and
            // one at 60 s looks again.
            checked_ = now;
            if (tls::current_machine_names() != names_) {
                if (auto st = issue(); !st)
                    logging::error(kTarget, "could not issue the server certificate again",
                                   {{"error", st.error().describe()}});
                else
                    logging::info(kTarget, "The machine's addresses changed: server certificate issued again");
            }
        }
        return context_;
    }

private:
    tls::Paths paths_;
    tls::Identity authority_;
    tls::MachineNames names_;
    std::chrono::steady_clock::time_point checked_{};
    // Null until issue() first succeeds; serve() drops a connection that gets a null context.
    std::shared_ptr<boost::asio::ssl::context> context_;
};

}  // namespace

std::string bind_address() {
    const char* value = std::getenv("MOSSWELL_TLS_BIND_ADDR");
    // Unset, empty and non-UTF-8 values all give the default. Whether the text is a usable address
    // is found out later, by http_server::bind().
    if (!value || !*value || !util::is_valid_utf8(value)) return "0.0.0.0:7443";
    return value;
}

util::Result<Listener> prepare(boost::asio::io_context& io, AppState& state, const std::filesystem::path& data_dir) {
    http_server::TlsSource source;
    std::string authority_pem, profile;
    const char* cert_path = std::getenv("MOSSWELL_TLS_CERT");
    const char* key_path = std::getenv("MOSSWELL_TLS_KEY");
    auto off = [](std::string why, const util::Error& e) {
        return util::Error{"HTTPS is off: " + why + ": " + e.describe()};
    };
    // One non-empty variable is enough to choose the user's certificate; users_own() then insists
    // on both.
    if ((cert_path && *cert_path) || (key_path && *key_path)) {
        auto ctx = users_own(cert_path, key_path);
        if (!ctx) return off("the certificate given cannot be used", ctx.error());
        // The context is captured by value, so the files are read once and later changes to them
        // have no effect on this listener.
        source = [ctx = *ctx] { return ctx; };
    } else {
        auto paths = tls::Paths::in(data_dir);
        auto authority = tls::load_or_create_authority(paths);
        if (!authority) return off("no certificate authority", authority.error());
        // Shared because the source below keeps it alive after prepare() returns.
        auto own = std::make_shared<OwnCertificate>(paths, *authority);
        // Must succeed before the source is handed out, as current() alone makes no first context.
        if (auto st = own->issue(); !st) return off("no server certificate", st.error());
        authority_pem = authority->cert_pem;
        profile = tls::mobileconfig(authority->cert_pem, host_name());
        source = [own] { return own->current(); };
    }
    auto acceptor = http_server::bind(io, bind_address());
    if (!acceptor) return off("the listener cannot start", acceptor.error());
    // Set only after the bind, so a failed prepare() leaves `state` untouched. With the user's
    // certificate both strings are empty.
    state.tls_authority_pem = std::move(authority_pem);
    state.tls_mobileconfig = std::move(profile);
    return Listener{std::move(*acceptor), std::move(source)};
}

// `loops` must not be empty: serve() picks a connection's loop by the remainder of a counter
// divided by their number. The acceptor and the source move into the coroutine, which outlives
// this call.
void start(boost::asio::io_context& io, Listener listener, std::shared_ptr<const api::Router> router,
           const std::vector<boost::asio::any_io_executor>& loops) {
    logging::info(kTarget, "Kestrin daemon listening on https://" + bind_address());
    boost::asio::co_spawn(io,
                          http_server::serve(std::move(listener.acceptor), std::move(router), loops, {},
                                             std::move(listener.tls)),
                          boost::asio::detached);
}

}  // namespace tls_listener
