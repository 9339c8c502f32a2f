// Start-up in its fixed order, then serve until the process is killed.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/auth.hpp"
#include "api/router.hpp"
#include "app_state.hpp"
#include "git_watcher.hpp"
#include "http/server.hpp"
#include "logging.hpp"
#include "process_watcher.hpp"
#include "session_reader/mod.hpp"
#include "relay.hpp"
#include "store.hpp"
#include "task_store.hpp"
#include "util/home.hpp"
#include "util/text.hpp"

namespace {

constexpr std::string_view kTarget = "mosswell_daemon";

[[noreturn]] void fail(const std::string& description) {
    std::fprintf(stderr, "Error: %s\n", description.c_str());
    std::fflush(stdout);
    std::exit(1);
}

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::string bind_address() {
    const char* value = std::getenv("MOSSWELL_BIND_ADDR");
    if (!value || !util::is_valid_utf8(value)) return "0.0.0.0:7474";
    return value;
}

}  // namespace

int main() {
    namespace asio = boost::asio;
    unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    asio::io_context io(static_cast<int>(workers));

    logging::init();

    auto home = util::home_dir();
    if (!home) {
        std::fprintf(stderr, "no home dir\n");
        std::abort();
    }
    auto data_dir = *home / ".kestrin";

    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) fail(os_error(ec.value()));

    auto pool = store::Pool::open((data_dir / "kestrin.sqlite").string());
    if (!pool) fail(pool.error().message);
    if (auto schema = task_store::init_schema(**pool); !schema) fail(schema.error().message);

    auto token = api::load_or_create_auth_token(data_dir);
    if (!token) fail(token.error().message);

    auto state = std::make_shared<AppState>();
    state->auth_token = *token;
    state->processes = std::make_shared<SharedList<models::ProcessSnapshot>>();
    state->repos = std::make_shared<SharedList<models::RepoState>>();
    state->sessions = std::make_shared<SharedList<models::AgentSession>>();
    state->db = *pool;
    state->activity_cache =
        std::make_shared<Shared<std::optional<std::vector<project_activity::ProjectActivity>>>>(std::nullopt);
    state->activity_refreshing = std::make_shared<std::atomic<bool>>(false);
    state->blocking = std::make_shared<asio::thread_pool>(std::max(4u, workers * 2));

    // Background tasks, in order, never awaited.
    std::thread([processes = state->processes] { process_watcher::watch(processes); }).detach();
    std::thread(session_reader::watch, state->sessions, state->processes).detach();
    std::thread([repos = state->repos, db = state->db] { git_watcher::watch(repos, db); }).detach();
    asio::co_spawn(io, relay::run(*token), asio::detached);

    std::string address = bind_address();
    logging::info(kTarget, "Kestrin daemon listening on http://" + address);

    auto router = api::build_router(state);
    auto acceptor = http_server::bind(io, address);
    if (!acceptor) fail(acceptor.error().message);

    asio::co_spawn(io, http_server::serve(std::move(*acceptor), router), asio::detached);

    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : threads) t.join();
    return 0;
}
