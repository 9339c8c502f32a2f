/*
 * Speaks JSON messages with Codex's app server, either over the pipes of a child started for one
 * turn or over the Unix socket of a server shared with terminal sessions. A transport hides the
 * framing and queues what is sent; a bridge turns the server's approval requests into entries on
 * the approvals board and sends the decisions back. An empty run id marks the terminal case
 * throughout, where the keyboard may answer too and silence is a valid outcome. Each connection
 * has its own io_context run by one thread, so its coroutines share state without locks. On the
 * way out the bridge is closed before the transport, which ends the approvals still waiting.
 */
#include "agents/codex/app_server.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "logging.hpp"
#include "platform/child_process.hpp"
#include "platform/file_watch.hpp"
#include "platform/thread_name.hpp"
#include "util/wakeup.hpp"

namespace agents::codex {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;

namespace {

constexpr std::string_view kTarget = "mosswell_daemon::codex";
// A thread's history can be long; a message larger than this ends the connection.
constexpr std::size_t kMaxMessage = 32 * 1024 * 1024;
// Errors come back as values beside the result, so a lost connection ends a loop instead of
// throwing through a coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The descriptor asio is to own, as a copy (the original closes with its holder).
int adopt(const util::UniqueFd& fd) { return ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0); }

// One message per line: the newline is the frame, added on writing and removed on reading.
class PipeTransport final : public Transport {
public:
    // The arguments close their descriptors when they go out of scope; the copies made by adopt
    // live on in the members.
    PipeTransport(asio::any_io_executor ex, util::UniqueFd out, util::UniqueFd in)
        : Transport(ex), out_(ex, adopt(out)), in_(ex, adopt(in)) {}

    awaitable<std::optional<std::string>> read() override {
        // The read may bring in more than one line. With "{}\n{" in the buffer n is 3: the line is
        // "{}" and "{" stays for the next call. A line that fills the buffer without a newline is
        // reported as an error.
        auto [ec, n] = co_await asio::async_read_until(in_, asio::dynamic_buffer(buffer_, kMaxMessage), '\n', kTuple);
        if (ec) co_return std::nullopt;
        std::string line = buffer_.substr(0, n - 1);
        buffer_.erase(0, n);
        co_return line;
    }

    void close() override {
        boost::system::error_code ignored;
        out_.close(ignored);  // the server's end of input: it exits
        in_.close(ignored);
    }

protected:
    awaitable<bool> write(const std::string& message) override {
        // The buffer given to the write refers to this string, which the coroutine's frame keeps
        // alive until the write ends.
        std::string line = message + '\n';
        auto [ec, n] = co_await asio::async_write(out_, asio::buffer(line), kTuple);
        co_return !ec;
    }

private:
    asio::posix::stream_descriptor out_, in_;
    std::string buffer_;
};

// One WebSocket message per JSON message, so no delimiter is needed. A successful open must come
// before reading or writing.
class SocketTransport final : public Transport {
public:
    SocketTransport(asio::any_io_executor ex) : Transport(ex), ws_(ex) {}

    awaitable<util::Status> open(const std::string& path) {
        auto [ec] = co_await ws_.next_layer().async_connect(asio::local::stream_protocol::endpoint(path), kTuple);
        if (ec) co_return util::Error{"connect " + path + ": " + ec.message()};
        // Set before the handshake, so that the limit is in force for the first message.
        ws_.read_message_max(kMaxMessage);
        auto [hs] = co_await ws_.async_handshake("localhost", "/", kTuple);
        if (hs) co_return util::Error{"WebSocket handshake on " + path + ": " + hs.message()};
        ws_.text(true);
        co_return util::success();
    }

    awaitable<std::optional<std::string>> read() override {
        auto [ec, n] = co_await ws_.async_read(buffer_, kTuple);
        if (ec) co_return std::nullopt;
        std::string text = boost::beast::buffers_to_string(buffer_.data());
        // The read appends to the buffer; without emptying it the next message would start with
        // this one's text.
        buffer_.consume(buffer_.size());
        co_return text;
    }

    void close() override {
        boost::system::error_code ignored;
        // Closes the socket itself, without the WebSocket closing handshake, so it does not wait
        // for the other side.
        ws_.next_layer().close(ignored);
    }

protected:
    awaitable<bool> write(const std::string& message) override {
        auto [ec, n] = co_await ws_.async_write(asio::buffer(message), kTuple);
        co_return !ec;
    }

private:
    boost::beast::websocket::stream<asio::local::stream_protocol::socket> ws_;
    boost::beast::flat_buffer buffer_;
};

// A missing key and a value of another type both give an empty string, which callers treat as
// absent.
std::string text_of(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

nlohmann::json request(int id, std::string method, nlohmann::json params) {
    return {{"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
}

nlohmann::json initialize(int id) {
    return request(id, "initialize",
                   {{"clientInfo", {{"name", "mosswell-daemon"}, {"title", nullptr}, {"version", "1"}}},
                    {"capabilities", nullptr}});
}

}  // namespace

// Queues the message and returns at once; a failure shows as later messages being dropped, not as
// a result here. Queue and flags have no lock, so this must run on the executor's thread.
void Transport::send(std::string message) {
    if (broken_) return;
    queue_.push_back(std::move(message));
    if (!writing_) {
        // Set before the coroutine starts, so a second send in the meantime adds to the queue and
        // does not start a second writer. Overlapping writes on one stream are not allowed. The
        // captured shared pointer keeps the transport alive while it drains.
        writing_ = true;
        asio::co_spawn(executor_, [self = shared_from_this()]() { return self->drain(); }, asio::detached);
    }
}

awaitable<void> Transport::drain() {
    while (!queue_.empty() && !broken_) {
        // Taken out of the queue before the wait, because send may add to the queue while the
        // write is under way.
        std::string next = std::move(queue_.front());
        queue_.erase(queue_.begin());
        if (!co_await write(next)) broken_ = true;
    }
    // After a failed write the rest is dropped, and broken_ stays set so that send refuses what
    // follows.
    queue_.clear();
    writing_ = false;
}

std::shared_ptr<Transport> over_pipes(asio::any_io_executor executor, util::UniqueFd to_child,
                                      util::UniqueFd from_child) {
    return std::make_shared<PipeTransport>(std::move(executor), std::move(to_child), std::move(from_child));
}

awaitable<util::Result<std::shared_ptr<Transport>>> over_unix_socket(asio::any_io_executor executor,
                                                                     std::string path) {
    auto t = std::make_shared<SocketTransport>(executor);
    // The transport is handed out after both connection and handshake succeed; a failure of either
    // comes back as the error.
    if (auto opened = co_await t->open(path); !opened) co_return opened.error();
    co_return std::shared_ptr<Transport>(std::move(t));
}

fs::path codex_home(const fs::path& home) {
    const char* set = std::getenv("CODEX_HOME");
    // An empty variable counts as unset.
    if (set && *set) return fs::path(set);
    return home / ".codex";
}

fs::path control_socket(const fs::path& home) {
    return codex_home(home) / "app-server-control" / "app-server-control.sock";
}

// Nothing has to be written to any settings: approvals arrive over the server's own connection.
// The socket's presence is what counts as installed.
util::Status install(const InstallPlace&) { return util::success(); }
util::Status uninstall(const InstallPlace&) { return util::success(); }
bool installed(const InstallPlace& where) {
    std::error_code ec;
    return fs::exists(control_socket(where.home), ec);
}

// ---- the bridge between the server's requests and the approvals board ----

struct Bridge::Held {
    std::string approval_id;
    // Kept as the JSON value received, since an id may be a number or a string and must be echoed
    // and compared unchanged.
    nlohmann::json request_id;
    std::shared_ptr<util::Wakeup> waiter;
    std::chrono::steady_clock::time_point deadline;
};

namespace {

// Waits for the decision on one request and answers it. A terminal session's request is answered
// only with the phone's decision: a time-out or a lost connection leaves it to the keyboard, and
// an answer at the keyboard ends it here.
awaitable<void> await_decision(std::shared_ptr<Transport> transport, std::shared_ptr<approvals::Board> board,
                               std::shared_ptr<Bridge::Held> held, bool terminal) {
    // The board is asked again after each wake-up, so a wake-up without a decision just waits on.
    // A false from the wait means the deadline has passed, and the approval is then expired on the
    // board.
    std::optional<approvals::Outcome> outcome;
    while (!(outcome = board->outcome(held->approval_id))) {
        if (!co_await held->waiter->wait_until(held->deadline)) {
            outcome = board->expire(held->approval_id);
            break;
        }
    }
    // In the first case the keyboard has already answered, in the second nobody is left to receive
    // an answer.
    if (outcome->by == "terminal" || outcome->by == "agent-gone") co_return;
    if (terminal && outcome->by != "remote") co_return;
    // A run has no keyboard to fall back on, so it gets a reply even after a time-out: whatever is
    // not Allow goes out as "decline".
    const char* decision = outcome->decision == approvals::Decision::Allow ? "accept" : "decline";
    transport->send(nlohmann::json{{"id", held->request_id}, {"result", {{"decision", decision}}}}.dump());
}

// The text of the last agent message among a turn's items.
std::string last_agent_message(const nlohmann::json& turn) {
    std::string last;
    if (auto items = turn.find("items"); items != turn.end() && items->is_array())
        for (const auto& item : *items)
            if (item.is_object() && text_of(item, "type") == "agentMessage") last = text_of(item, "text");
    return last;
}

}  // namespace

// An empty run id makes this the bridge of terminal sessions: it publishes events and leaves some
// requests unanswered. A run's bridge does the reverse.
Bridge::Bridge(std::shared_ptr<Transport> transport, Parts parts, std::string run_id)
    : transport_(std::move(transport)), parts_(std::move(parts)), run_id_(std::move(run_id)) {}

// Puts one request on the board and starts a coroutine that waits for its decision, so reading the
// connection goes on meanwhile.
void Bridge::ask(const nlohmann::json& id, const std::string& method, const nlohmann::json& params) {
    approvals::Approval a;
    a.run_id = run_id_;
    a.session_id = text_of(params, "threadId");
    a.agent_type = models::AgentType::Codex;
    nlohmann::json input = nlohmann::json::object();
    if (method == "item/commandExecution/requestApproval") {
        a.tool_name = "commandExecution";
        for (const char* key : {"command", "cwd", "reason"})
            if (auto v = text_of(params, key); !v.empty()) input[key] = v;
        if (auto v = text_of(params, "cwd"); !v.empty()) a.cwd = v;
    } else {
        a.tool_name = "fileChange";
        for (const char* key : {"reason", "grantRoot"})
            if (auto v = text_of(params, key); !v.empty()) input[key] = v;
        // The changes are not taken from the request: they came earlier with the item's start and
        // are looked up by its id. If none were kept, the approval goes ahead without them.
        if (auto it = file_changes_.find(text_of(params, "itemId")); it != file_changes_.end())
            input["changes"] = it->second;
    }
    auto kept = approvals::keep_input(input);
    a.tool_input = std::move(kept.value);
    a.tool_input_cut = kept.cut;
    auto held = std::make_shared<Held>();
    // The waiter must exist before the request is made, as the board receives it there. The id and
    // deadline come from the board's reply and must be filled in before the coroutine starts,
    // which reads both.
    held->waiter = std::make_shared<util::Wakeup>(transport_->executor());
    a = parts_.board->request(std::move(a), held->waiter);
    held->approval_id = a.id;
    held->request_id = id;
    held->deadline = a.deadline;
    held_.push_back(held);
    // The coroutine shares ownership of all it uses, so it may outlive the bridge.
    asio::co_spawn(transport_->executor(), await_decision(transport_, parts_.board, held, run_id_.empty()),
                   asio::detached);
}

// Takes one message from the server. A thread id comes back just for a completed turn, which lets
// a run see that its own has ended; anything else, malformed messages included, gives nothing.
std::optional<std::string> Bridge::handle(const nlohmann::json& message) {
    if (!message.is_object()) return std::nullopt;
    std::string method = text_of(message, "method");
    auto params_it = message.find("params");
    if (method.empty() || params_it == message.end() || !params_it->is_object()) return std::nullopt;
    const auto& params = *params_it;
    // Those decided meanwhile are let go.
    std::erase_if(held_, [&](const auto& h) { return parts_.board->outcome(h->approval_id).has_value(); });

    // A method with an id is a request that expects an answer; without an id it is a notification.
    if (auto id = message.find("id"); id != message.end()) {
        if (method == "item/commandExecution/requestApproval" || method == "item/fileChange/requestApproval") {
            ask(*id, method, params);
        } else if (!run_id_.empty()) {
            // A question the daemon cannot put to anyone: refused, so that the run's turn goes on.
            transport_->send(nlohmann::json{{"id", *id}, {"error", {{"code", -32601}, {"message", "not supported"}}}}
                                 .dump());
        }
        // A terminal session's other questions are the keyboard's alone.
        return std::nullopt;
    }

    if (method == "item/started" || method == "item/completed") {
        auto item = params.find("item");
        if (item == params.end() || !item->is_object() || text_of(*item, "type") != "fileChange") return std::nullopt;
        // Changes are kept from an item's start to its completion, the span in which an approval
        // may refer to them. A start without changes drops any kept under that id.
        if (method == "item/started" && item->contains("changes"))
            file_changes_[text_of(*item, "id")] = (*item)["changes"];
        else
            file_changes_.erase(text_of(*item, "id"));
    } else if (method == "serverRequest/resolved") {
        auto request_id = params.find("requestId");
        if (request_id == params.end()) return std::nullopt;
        // Requests already decided were removed above, so an answer the daemon gave itself is not
        // recorded here as the keyboard's. Ending one as "terminal" makes its waiting coroutine
        // finish without a reply.
        for (const auto& h : held_)
            if (h->request_id == *request_id) parts_.board->end(h->approval_id, "terminal", "");
    } else if (method == "thread/status/changed") {
        auto status = params.find("status");
        if (status == params.end() || !status->is_object()) return std::nullopt;
        auto flags = status->find("activeFlags");
        if (flags != status->end() && flags->is_array() &&
            std::find(flags->begin(), flags->end(), "waitingOnApproval") != flags->end())
            attention(text_of(params, "threadId"));
    } else if (method == "turn/completed") {
        std::string thread = text_of(params, "threadId");
        // A run's turn is not published here; its driver uses the returned thread id instead.
        if (parts_.journal && run_id_.empty()) {
            std::string last;
            if (auto turn = params.find("turn"); turn != params.end() && turn->is_object())
                last = last_agent_message(*turn);
            parts_.journal->publish("session.turn",
                                    {{"sessionId", thread}, {"agentType", "codex"}, {"lastMessage", last}});
        }
        return thread;
    }
    return std::nullopt;
}

// Tells listeners that a terminal session waits for permission. It depends on the thread's status
// alone, not on an approval being on the board.
void Bridge::attention(const std::string& thread_id) {
    if (!parts_.journal || !run_id_.empty()) return;
    parts_.journal->publish("session.attention", {{"sessionId", thread_id},
                                                  {"agentType", "codex"},
                                                  {"reason", "permission"},
                                                  {"message", "Codex asks for permission"}});
}

// Ends what is still undecided. Otherwise the waiting coroutines would hold the io_context, and
// the thread running it, until their deadlines.
void Bridge::close() {
    for (const auto& h : held_)
        parts_.board->end(h->approval_id, "agent-gone", "The agent's server went away before a decision was made.");
    held_.clear();
}

// ---- a run's turn over standard input and output ----

namespace {

// Drives one turn as a chain in which each answer triggers the next request: 1 initializes, 2
// resumes the thread, 3 starts the turn. The loop ends when that turn completes, a step is refused
// or the server's output closes.
awaitable<void> drive_turn(std::shared_ptr<Transport> t, TurnRequest r) {
    // No journal is passed: a run's bridge publishes nothing.
    Bridge bridge(t, {r.board, nullptr}, r.run_id);
    t->send(initialize(1).dump());
    for (;;) {
        auto line = co_await t->read();
        if (!line) break;
        auto message = nlohmann::json::parse(*line, nullptr, false);
        if (!message.is_object()) continue;
        if (!message.contains("method")) {
            // The answer to one of the daemon's requests: each step follows the one before.
            int id = message.value("id", nlohmann::json()).is_number_integer() ? message["id"].get<int>() : 0;
            if (message.contains("error")) {
                logging::warn(kTarget, "Codex's server refused the run's turn",
                              {{"step", std::to_string(id)}, {"error", message["error"].dump()}});
                // Leaving the loop closes the server's input, which is its signal to exit.
                break;
            }
            if (id == 1) {
                // The server expects this notice before further requests; the send queue keeps the
                // order.
                t->send(nlohmann::json{{"method", "initialized"}}.dump());
                t->send(request(2, "thread/resume", {{"threadId", r.thread_id}, {"excludeTurns", true}}).dump());
            } else if (id == 2) {
                nlohmann::json input = {{{"type", "text"}, {"text", r.message}, {"text_elements", nlohmann::json::array()}}};
                t->send(request(3, "turn/start",
                                {{"threadId", r.thread_id}, {"input", input}, {"approvalPolicy", "on-request"}})
                            .dump());
            }
            continue;
        }
        // A turn that completes on another thread does not end this run.
        if (auto ended = bridge.handle(message); ended && *ended == r.thread_id) break;
    }
    bridge.close();
    t->close();
}

}  // namespace

// Returns the process id as soon as the child is started; the turn goes on in a detached thread.
// The error result covers the start alone, and a later refusal by the server is logged.
util::Result<pid_t> start_turn(const TurnRequest& request) {
    platform::ChildOptions options;
    options.argv = {request.program, "app-server"};
    options.env = request.env;
    options.cwd = request.cwd;
    options.input_pipe = true;
    options.output = platform::ChildOptions::Output::Capture;
    auto child = platform::Child::start(options);
    if (!child) return child.error();
    // Both pipe ends are taken before the child object gives up the process, and then belong to
    // the thread.
    auto to_child = child->take_input();
    auto from_child = child->take_output();
    pid_t pid = child->release();
    // The request is captured by copy, since the caller's object may be gone before the thread is
    // done.
    std::thread([to = std::move(to_child), from = std::move(from_child), request]() mutable {
        platform::name_this_thread("codex-run");
        asio::io_context io(1);
        auto t = over_pipes(io.get_executor(), std::move(to), std::move(from));
        asio::co_spawn(io, drive_turn(std::move(t), std::move(request)), asio::detached);
        // Returns once the driver and the approval coroutines have all finished.
        io.run();
    }).detach();
    return pid;
}

// ---- the terminal sessions' watcher ----

namespace {

// Follows the threads of a running shared server until the connection ends. Its messages about a
// thread are asked for by resuming that thread, so the loop lists the loaded ones, resumes each
// and adds those that appear later.
awaitable<void> follow_shared_server(WatchParts parts, std::string path) {
    auto ex = co_await asio::this_coro::executor;
    auto connected = co_await over_unix_socket(ex, path);
    if (!connected) co_return;  // a stale socket: its server is gone
    auto t = std::move(*connected);
    Bridge bridge(t, {parts.board, parts.journal}, "");
    int next_id = 1;
    t->send(initialize(next_id++).dump());
    std::map<int, std::string> resuming;  // request id -> thread
    std::set<std::string> following;      // threads resumed, or being resumed
    auto resume = [&](const std::string& thread) {
        // A failed insert means the thread is already followed or its request is on the way, so
        // the list and the notifications may name it repeatedly without a second request.
        if (thread.empty() || !following.insert(thread).second) return;
        resuming[next_id] = thread;
        t->send(request(next_id++, "thread/resume", {{"threadId", thread}, {"excludeTurns", true}}).dump());
    };
    // The id of the latest list request. Request ids start at 1, so 0 means none has been sent.
    int listing = 0;
    for (;;) {
        auto text = co_await t->read();
        if (!text) break;
        auto message = nlohmann::json::parse(*text, nullptr, false);
        if (!message.is_object()) continue;
        if (!message.contains("method")) {
            int id = message.value("id", nlohmann::json()).is_number_integer() ? message["id"].get<int>() : 0;
            if (id == 1) {
                if (message.contains("error")) break;
                t->send(nlohmann::json{{"method", "initialized"}}.dump());
                // Marked live after the server has accepted the connection, not when the socket
                // opens.
                parts.links->set_live(models::AgentType::Codex, true);
                logging::info(kTarget, "following Codex's shared server", {{"socket", path}});
                listing = next_id;
                t->send(request(next_id++, "thread/loaded/list", nlohmann::json::object()).dump());
            } else if (id == listing && message.contains("result")) {
                const auto& result = message["result"];
                if (auto data = result.find("data"); data != result.end() && data->is_array())
                    for (const auto& thread : *data)
                        if (thread.is_string()) resume(thread.get<std::string>());
                // The list comes in pages. If the list request has id 2 and its answer names two
                // new threads, they are resumed with 3 and 4, and the next page is asked for with
                // 5, which becomes the new listing id.
                if (auto cursor = result.find("nextCursor"); cursor != result.end() && cursor->is_string()) {
                    listing = next_id;
                    t->send(request(next_id++, "thread/loaded/list", {{"cursor", *cursor}}).dump());
                }
            } else if (auto it = resuming.find(id); it != resuming.end()) {
                // A thread without its log yet (nothing said in it) cannot be resumed: it is
                // followed once it is busy.
                if (message.contains("error")) following.erase(it->second);
                // Erased last, because the line above still reads the thread's name through the
                // iterator.
                resuming.erase(it);
            }
            continue;
        }
        if (message["method"] == "thread/started") {
            // A session started at the keyboard after the daemon connected.
            if (auto p = message.find("params"); p != message.end() && p->is_object())
                if (auto th = p->find("thread"); th != p->end() && th->is_object()) resume(text_of(*th, "id"));
            continue;
        }
        // This also catches a thread whose first resume failed. The message still goes on to the
        // bridge, which looks for a pending approval in it.
        if (message["method"] == "thread/status/changed")
            if (auto p = message.find("params"); p != message.end() && p->is_object()) resume(text_of(*p, "threadId"));
        bridge.handle(message);
    }
    // Reached on each way out of the loop, a refused initialization included.
    parts.links->set_live(models::AgentType::Codex, false);
    bridge.close();
    t->close();
}

}  // namespace

// Blocks its thread for good. Each round places the watch, follows the server if its socket
// exists, then waits for a change in the folder.
void watch_terminal_sessions(const WatchParts& parts) {
    auto watch = platform::open_file_watch();
    fs::path socket = control_socket(parts.home);
    fs::path watched;
    int handle = -1;
    for (;;) {
        // Watched before the look, so that a socket made in between is not missed: the folder that
        // will hold it, or the nearest one that exists. A watch is kept while its folder is the one.
        if (watch) {
            // From the most specific folder outwards. If just the home directory exists, it is
            // watched; once the Codex folder appears there, the next round moves the watch to it.
            for (const auto& dir : {socket.parent_path(), codex_home(parts.home), parts.home}) {
                std::error_code ec;
                if (!fs::is_directory(dir, ec)) continue;
                if (dir != watched) {
                    if (handle >= 0) watch->remove(handle);
                    handle = watch->add(dir.string());
                    // A failed watch leaves this empty, so the next round tries the same folder
                    // again, and the wait below becomes a plain sleep.
                    watched = handle >= 0 ? dir : fs::path();
                }
                break;
            }
        }
        // Taken before the connection, so after one that lasted longer than a second the final
        // pause is over at once.
        auto tried = std::chrono::steady_clock::now();
        std::error_code ec;
        if (fs::exists(socket, ec)) {
            asio::io_context io(1);
            asio::co_spawn(io, follow_shared_server(parts, socket.string()), asio::detached);
            // Blocks for as long as the connection lasts. A stale socket makes it return quickly.
            io.run();
        }
        if (watch && handle >= 0) {
            // The socket reappears when the agent starts its server again; the long wait only
            // guards against a missed notification.
            (void)watch->wait(std::chrono::minutes(5));
        } else {
            // Without a watch the socket is looked for every half minute.
            std::this_thread::sleep_for(std::chrono::seconds(30));
        }
        // A folder that keeps changing (a stale socket beside a busy one) is looked at no more
        // than once a second.
        std::this_thread::sleep_until(tried + std::chrono::seconds(1));
    }
}

}  // namespace agents::codex
