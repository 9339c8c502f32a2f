// Start-up in its fixed order, then serve until the process is killed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agents/channel.hpp"
#include "agents/codex/app_server.hpp"
#include "api/auth.hpp"
#include "commands.hpp"
#include "api/router.hpp"
#include "app_state.hpp"
#include "git_watcher.hpp"
#include "http/server.hpp"
#include "logging.hpp"
#include "pair.hpp"
#include "platform/executable.hpp"
#include "platform/open_files.hpp"
#include "platform/thread_name.hpp"
#include "process_watcher.hpp"
#include "project_activity/keeper.hpp"
#include "push/sender.hpp"
#include "relay/relay.hpp"
#include "session_reader/mod.hpp"
#include "store.hpp"
#include "task_store.hpp"
#include "tls_listener.hpp"
#include "util/home.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace {

constexpr std::string_view kTarget = "mosswell_daemon";

[[noreturn]] void fail(const std::string& description) {
    std::fprintf(stderr, "Error: %s\n", description.c_str());
    std::fflush(stdout);
    // Background threads are running by now; exit without destroying what they still use.
    std::_Exit(1);
}

// The task board holds task texts, pictures and repository paths: only the owner may read it.
// SQLite gives its -wal, -shm and -journal files the mode of the database file, so creating the
// database owner-only keeps them so too. What an earlier, looser run left loses its group and
// other bits.
void restrict_to_owner(const std::filesystem::path& data_dir, const std::filesystem::path& database) {
    util::UniqueFd created(::open(database.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
    std::vector<std::string> paths{data_dir.string()};
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) paths.push_back(database.string() + suffix);
    for (const auto& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) continue;
        if (::chmod(path.c_str(), st.st_mode & 07700) != 0)
            logging::warn(kTarget, "chmod " + path + ": " + util::os_error_text(errno));
    }
}

std::string bind_address() {
    const char* value = std::getenv("MOSSWELL_BIND_ADDR");
    if (!value || !util::is_valid_utf8(value)) return "0.0.0.0:7474";
    return value;
}

// Names each thread of a pool: one task per thread, each held until all have started, so that no
// thread takes two of them.
void name_pool_threads(boost::asio::thread_pool& pool, unsigned threads, const std::string& name) {
    auto started = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads));
    for (unsigned i = 0; i < threads; ++i)
        boost::asio::post(pool, [started, name, i] {
            platform::name_this_thread(name + "-" + std::to_string(i));
            started->arrive_and_wait();
        });
}

}  // namespace

int main(int argc, char** argv) {
    namespace asio = boost::asio;
    // The commands: print the web client's address for a phone; an agent's hook calling the
    // daemon; installing into the agents. Any other argument is ignored, as it always was: a bare
    // start is the daemon.
    if (argc >= 2 && std::string_view(argv[1]) == "hook") {
        // First and alone: it runs inside the user's agent, for every event.
        auto home = util::home_dir();
        if (!home) return 0;
        return commands::hook(*home / ".kestrin", argc - 2, argv + 2);
    }
    if (argc >= 2 && std::string_view(argv[1]) == "pair") {
        auto home = util::home_dir();
        if (!home) fail("no home directory");
        return pairing::run(*home / ".kestrin", bind_address(), tls_listener::bind_address());
    }
    if (argc >= 2 && std::string_view(argv[1]) == "agents") {
        auto home = util::home_dir();
        if (!home) fail("no home directory");
        return commands::agents(*home, *home / ".kestrin",
                                platform::current_executable().value_or(std::filesystem::path(argv[0])), argc - 2,
                                argv + 2);
    }
    unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    // Start-up, the listener and the relay client run here on the main thread; connections are
    // served by one event loop per core (below).
    asio::io_context io(1);

    logging::init();
    platform::raise_open_file_limit();

    auto home = util::home_dir();
    if (!home) {
        std::fprintf(stderr, "no home dir\n");
        std::abort();
    }
    auto data_dir = *home / ".kestrin";

    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) fail("create directory " + data_dir.string() + ": " + util::os_error_text(ec.value()));
    auto database = data_dir / "kestrin.sqlite";
    restrict_to_owner(data_dir, database);

    auto pool = store::Pool::open(database.string());
    if (!pool) fail("open database " + database.string() + ": " + pool.error().describe());
    if (auto schema = task_store::init_schema(**pool); !schema)
        fail("set up the schema of " + database.string() + ": " + schema.error().describe());

    auto token = api::load_or_create_auth_token(data_dir);
    if (!token) fail(token.error().describe());

    // What the pieces installed into the agents present; made now so that an install made
    // while the daemon was down finds it in place.
    auto channel_secret = agents::channel::ensure_secret(data_dir);
    if (!channel_secret) logging::warn(kTarget, "agent channel secret: " + channel_secret.error().describe());

    auto state = std::make_shared<AppState>();
    state->auth_token = *token;
    if (channel_secret) state->channel_secret = *channel_secret;
    state->home = *home;
    state->data_dir = data_dir;
    state->program = platform::current_executable().value_or(std::filesystem::path(argv[0]));
    state->processes = std::make_shared<SharedList<models::ProcessSnapshot>>();
    state->repos = std::make_shared<SharedList<models::RepoState>>();
    state->sessions = std::make_shared<SharedList<models::AgentSession>>();
    state->db = *pool;
    state->activity_cache =
        std::make_shared<Shared<std::optional<std::vector<project_activity::ProjectActivity>>>>(std::nullopt);
    state->activity_refreshing = std::make_shared<std::atomic<bool>>(false);
    // Searches and scans mostly wait on files and child programs; enough threads that a burst of
    // them does not hold up the store statements queued behind.
    const unsigned blocking_threads = std::max(16u, workers * 4);
    state->blocking = std::make_shared<asio::thread_pool>(blocking_threads);
    state->searches = std::make_shared<asio::thread_pool>(4);
    name_pool_threads(*state->blocking, blocking_threads, "blocking");
    name_pool_threads(*state->searches, 4, "search");

    // Both listeners are bound (the TLS certificates read or made first) before the watchers start,
    // so that the daemon's own ports are in its first process list.
    auto secure = tls_listener::prepare(io, *state, data_dir);
    std::string address = bind_address();
    auto acceptor = http_server::bind(io, address);
    logging::info(kTarget, "Kestrin daemon listening on http://" + address);
    // After the listening line, which comes first in the log.
    if (!secure) logging::warn(kTarget, secure.error().message);
    if (!acceptor) fail(acceptor.error().describe());

    // Background tasks, in order, never awaited.
    std::thread([processes = state->processes] {
        platform::name_this_thread("processes");
        process_watcher::watch(processes);
    }).detach();
    project_activity::Keeper::Options keeping;
    keeping.home = home;
    auto keeper = std::make_shared<project_activity::Keeper>(state->db, state->activity_cache,
                                                             state->activity_refreshing, state->blocking, keeping);
    state->activity_keeper = keeper;
    std::thread([sessions = state->sessions, processes = state->processes, journal = state->journal,
                 live = state->live_messages, keeper] {
        platform::name_this_thread("sessions");
        session_reader::watch(sessions, processes, journal, live, [keeper] { keeper->logs_changed(); });
    }).detach();
    if (auto home = util::home_dir()) {
        // Codex sessions started at the keyboard, through the server they share.
        std::thread([parts = agents::codex::WatchParts{*home, state->approvals, state->journal, state->agent_links}] {
            platform::name_this_thread("codex");
            agents::codex::watch_terminal_sessions(parts);
        }).detach();
    }
    std::thread([repos = state->repos, db = state->db] {
        platform::name_this_thread("repos");
        git_watcher::watch(repos, db);
    }).detach();
    // Pushes to the devices that asked for them, on a thread that sleeps until the journal has news.
    if (auto key = push::load_or_create_key(data_dir)) {
        auto point = push::public_point(key->get());
        if (point) state->push_public_key = push::base64url(*point);
        std::thread([state, key = std::move(*key), options = push::options_from_env()]() mutable {
            platform::name_this_thread("push");
            push::run(state, std::move(key), std::move(options));
        }).detach();
    } else {
        logging::warn(kTarget, "push is off: " + key.error().describe());
    }
    // One router behind both doors: the listener and the relay.
    std::shared_ptr<const api::Router> router = api::build_router(state);

    {
        // Agents call their permission hook over loopback, at the address the daemon listens on
        // (any of 127.0.0.0/8, or ::1), or the matching loopback of a wildcard; a daemon bound
        // elsewhere only cannot be reached that way.
        auto local = acceptor->local_endpoint();
        auto addr = local.address();
        if (addr.is_v6() && addr.to_v6().is_v4_mapped())
            addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
        std::optional<std::string> host;
        if (addr.is_v4() && addr.is_loopback()) host = addr.to_string();
        else if (addr.is_v4() && addr.is_unspecified()) host = "127.0.0.1";
        else if (addr.is_v6() && (addr.is_loopback() || addr.is_unspecified())) host = "[::1]";
        if (host) state->hook_base = "http://" + *host + ":" + std::to_string(local.port());
        // Where the installed pieces find the daemon, rewritten at each start.
        if (host) {
            if (auto written = agents::channel::write_address(data_dir, state->hook_base); !written)
                logging::warn(kTarget, "agent channel address: " + written.error().describe());
        }
    }

    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<asio::any_io_executor> loop_executors;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    for (unsigned i = 0; i < workers; ++i) {
        loops.push_back(std::make_unique<asio::io_context>(1));
        loop_executors.push_back(loops.back()->get_executor());
        keep_running.push_back(asio::make_work_guard(*loops.back()));
    }
    // Both doors hand their requests to the same loops.
    asio::co_spawn(io, relay::run(router, *token, state->blocking, loop_executors), asio::detached);
    asio::co_spawn(io, http_server::serve(std::move(*acceptor), router, loop_executors), asio::detached);
    if (secure) tls_listener::start(io, std::move(*secure), router, loop_executors);

    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i)
        threads.emplace_back([&loop = loops[i], i] {
            platform::name_this_thread("request-" + std::to_string(i));
            loop->run();
        });
    io.run();
    for (auto& t : threads) t.join();
    return 0;
}
