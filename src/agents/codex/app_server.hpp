#pragma once
// Codex's own server, `codex app-server`: JSON-RPC 2.0 messages (without the "jsonrpc" member),
// one per line over a child's standard input and output, or one per WebSocket message over the
// Unix socket of the shared server the terminal program uses. Through it the daemon resumes a
// session for a run, and sees (and answers) the permission requests of sessions started at the
// keyboard. README.md says what the daemon asks and hears.
#include <filesystem>
#include <map>
#include <memory>
#include <vector>
#include <sys/types.h>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/agent.hpp"
#include "agent_links.hpp"
#include "approvals.hpp"
#include "events.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace agents::codex {

// One connection: messages in, messages out in the order sent.
class Transport : public std::enable_shared_from_this<Transport> {
public:
    virtual ~Transport() = default;
    // The next message; none once the other end closed or the connection broke.
    virtual boost::asio::awaitable<std::optional<std::string>> read() = 0;
    // Queues a message; written after those queued before. Lost quietly once the connection broke.
    void send(std::string message);
    virtual void close() = 0;
    const boost::asio::any_io_executor& executor() const { return executor_; }

protected:
    explicit Transport(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
    virtual boost::asio::awaitable<bool> write(const std::string& message) = 0;
    boost::asio::any_io_executor executor_;

private:
    boost::asio::awaitable<void> drain();
    std::vector<std::string> queue_;
    bool writing_ = false;
    bool broken_ = false;
};

// Lines over a child's pipes (its standard input's write end, its output's read end).
std::shared_ptr<Transport> over_pipes(boost::asio::any_io_executor executor, util::UniqueFd to_child,
                                      util::UniqueFd from_child);

// WebSocket over a Unix stream socket; an error when it cannot connect or shake hands.
boost::asio::awaitable<util::Result<std::shared_ptr<Transport>>> over_unix_socket(
    boost::asio::any_io_executor executor, std::string path);

// The shared server's control socket, below the Codex home (CODEX_HOME, else ~/.codex).
std::filesystem::path codex_home(const std::filesystem::path& home);
std::filesystem::path control_socket(const std::filesystem::path& home);

// Nothing is put into Codex's configuration: its terminal program starts its shared server and
// works through it on its own. Install and uninstall change nothing; installed says whether that
// server's socket is there for the daemon.
util::Status install(const InstallPlace& where);
util::Status uninstall(const InstallPlace& where);
bool installed(const InstallPlace& where);

// What the daemon answers to the requests and notifications of one connection: permission
// requests become approvals (of the run `run_id`, or of a terminal session when it is empty),
// decided ones are answered; a terminal session's waits and turns are journaled.
class Bridge {
public:
    struct Parts {
        std::shared_ptr<approvals::Board> board;
        std::shared_ptr<events::Journal> journal;  // for a terminal session's attention and turns
    };
    Bridge(std::shared_ptr<Transport> transport, Parts parts, std::string run_id);

    // Handles one message that is not the answer to a request of the daemon's. Returns the id of
    // the thread whose turn ended, when it was a turn's end.
    std::optional<std::string> handle(const nlohmann::json& message);

    // Ends every approval still pending (the connection is gone): a run's are denied, a terminal
    // session's are left to the keyboard.
    void close();

    struct Held;  // one request waiting for its decision

private:
    void ask(const nlohmann::json& id, const std::string& method, const nlohmann::json& params);
    void attention(const std::string& thread_id);

    std::shared_ptr<Transport> transport_;
    Parts parts_;
    std::string run_id_;
    std::vector<std::shared_ptr<Held>> held_;
    std::map<std::string, nlohmann::json> file_changes_;  // item id -> its changes, until the item ends
};

// One run's turn through `codex app-server` over standard input and output: starts the program
// (`program` in `cwd`, `env` added) with its driver on a thread of its own, and returns its pid
// for the caller to reap; the program exits once the turn has ended.
struct TurnRequest {
    std::string program;
    std::string cwd;
    std::vector<std::pair<std::string, std::string>> env;
    std::string thread_id;
    std::string message;
    std::string run_id;
    std::shared_ptr<approvals::Board> board;
};
util::Result<pid_t> start_turn(const TurnRequest& request);

// The terminal sessions' watcher: connects to the shared server whenever its socket is there,
// follows every loaded thread, and waits for the socket to come back when it goes. Never returns.
struct WatchParts {
    std::filesystem::path home;
    std::shared_ptr<approvals::Board> board;
    std::shared_ptr<events::Journal> journal;
    std::shared_ptr<models::AgentLinks> links;
};
void watch_terminal_sessions(const WatchParts& parts);

}  // namespace agents::codex
