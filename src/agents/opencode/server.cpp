/*
 * Runs one turn of an OpenCode session by starting `serve` as a child process, sending it the
 * message over loopback HTTP and following its event stream until the session is idle again.
 * start_served_turn() starts the child and gives it to a detached thread, where run_turn() drives
 * a set of coroutines on a single-threaded io_context. drive() learns the port from the child's
 * output, subscribes to the events, then posts the message; each permission event becomes a
 * request on the board, with a coroutine of its own to carry the decision back. The coroutines
 * share one Turn by reference, so it has to outlive them.
 */
#include "agents/opencode/server.hpp"

#include <fcntl.h>
#include <signal.h>

#include <openssl/evp.h>

#include <charconv>
#include <chrono>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "agents/opencode/opencode.hpp"
#include "logging.hpp"
#include "platform/child_process.hpp"
#include "platform/thread_name.hpp"
#include "runs.hpp"
#include "util/wakeup.hpp"

namespace agents::opencode {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "mosswell_daemon::opencode";
// Makes each awaited operation give its error code as a value, unpacked with `auto [ec, n]`, where
// plain use_awaitable would throw.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// OpenCode takes a while to start on a slow machine; one that has not listened by then is stuck.
constexpr auto kStartLimit = std::chrono::seconds(180);
// The server is asked to stop, then killed with its group when it has not within this time.
constexpr auto kStopLimit = std::chrono::seconds(5);
// Every permission asks: the daemon's client answers each one.
constexpr std::string_view kAskConfig = R"({"permission":"ask"})";

// A missing key, a value that is not a string and an empty string all come out empty; callers test
// for that alone.
std::string text_of(const json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string basic_auth(const std::string& user, const std::string& password) {
    std::string plain = user + ":" + password;
    // Base64 gives 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a NUL. For 10
    // bytes that is 4 * 4 + 1 = 17. The call returns 16, the length without the NUL, and the
    // resize below cuts to it.
    std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    out.resize(static_cast<std::size_t>(n));
    return "Basic " + out;
}

}  // namespace

// ---- the event stream ----

void EventStream::feed(std::string_view bytes) {
    // Chunks break anywhere, so a line without its end waits in `pending_` for the next call. A
    // line that lies whole in one chunk goes to line() without being copied. Text that would pass
    // `limit_` is not stored, and the event is marked as overflowed.
    while (!bytes.empty()) {
        auto nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
            if (pending_.size() + bytes.size() <= limit_) pending_.append(bytes);
            else overflow_ = true;
            return;
        }
        std::string_view piece = bytes.substr(0, nl);
        bytes.remove_prefix(nl + 1);
        if (pending_.empty()) {
            line(piece);
        } else {
            if (pending_.size() + piece.size() <= limit_) pending_.append(piece);
            else overflow_ = true;
            // Taken out before line() runs, so that `pending_` is empty again for the next line.
            std::string whole = std::exchange(pending_, {});
            line(whole);
        }
    }
}

void EventStream::line(std::string_view text) {
    // Lines may end in CR LF; feed() cuts at the LF only.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.empty()) {
        // A blank line ends an event. It is queued only when it had data and did not overflow, and
        // the state is reset in either case, so an event that was too large does not spoil the
        // next.
        if (has_data_ && !overflow_) done_.push_back(std::move(data_));
        data_.clear();
        has_data_ = false;
        overflow_ = false;
        return;
    }
    if (!text.starts_with("data:")) return;  // comments, event names and ids are not used
    text.remove_prefix(5);
    if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    // The 1 is for the joining line break and is counted for the first line too. With a limit of
    // 10 and 4 bytes held, 5 more fit (4 + 5 + 1 = 10) and 6 do not.
    if (data_.size() + text.size() + 1 > limit_) {
        overflow_ = true;
        return;
    }
    // Several data lines make one text with line breaks between them: "a" and "b" give "a", a line
    // break, "b". The flag is used and not data_.empty(), since a first data line may itself be
    // empty.
    if (has_data_) data_ += '\n';
    data_.append(text);
    has_data_ = true;
}

std::optional<unsigned short> listening_port(std::string_view line) {
    auto at = line.find("listening on http://");
    if (at == std::string_view::npos) return std::nullopt;
    line.remove_prefix(at + 20);
    auto end = line.find_first_of(" /\r\n");
    std::string_view address = line.substr(0, end);
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view digits = address.substr(colon + 1);
    unsigned short port = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The digits must fill the rest of the address. 70000 does not fit the type and is refused by
    // from_chars; 0 is no port one can connect to.
    if (ec != std::errc() || p != digits.data() + digits.size() || port == 0) return std::nullopt;
    return port;
}

ServerEvent server_event(const json& event, std::string_view session_id) {
    ServerEvent out;
    if (!event.is_object()) return out;
    std::string type = text_of(event, "type");
    auto props = event.find("properties");
    if (props == event.end() || !props->is_object()) return out;
    // session.error may come without a session: it is then the server's, and this one's too.
    std::string sid = text_of(*props, "sessionID");
    if (type == "session.error" && (sid.empty() || sid == session_id)) {
        out.kind = ServerEvent::Kind::Error;
        return out;
    }
    // Events of other sessions end here, including a session.error that names another one.
    if (sid != session_id) return out;
    if (type == "permission.asked") {
        // The event has the same shape as the one the plugin posts, so channel_event() reads it.
        // It gives none when the id or the permission's name is missing, and the event is then
        // passed over.
        auto e = channel_event(type, event);
        if (!e) return out;
        out.kind = ServerEvent::Kind::Permission;
        out.permission_id = std::move(e->tool_use_id);
        out.tool_name = std::move(e->tool_name);
        out.tool_input = std::move(e->tool_input);
    } else if (type == "session.status") {
        auto status = props->find("status");
        std::string what = status != props->end() ? text_of(*status, "type") : std::string();
        if (what == "busy") out.kind = ServerEvent::Kind::Busy;
        else if (what == "idle") out.kind = ServerEvent::Kind::Idle;
    } else if (type == "session.idle") {
        // Idle can thus be reported by two event types, so one turn may yield it twice; drive()
        // copes with the repeat.
        out.kind = ServerEvent::Kind::Idle;
    }
    return out;
}

// ---- one turn ----

namespace {

// One turn's data, owned by run_turn() for as long as the io_context runs. `port` is 0 until
// drive() has read it from the server's output, so post() must not be called before that.
struct Turn {
    ServedTurn request;
    std::string auth;  // the Authorization header the server takes
    unsigned short port = 0;
};

// Sends one request on a connection of its own and gives the HTTP status, or none when connecting,
// writing or reading failed. A refusal such as 404 is still a status, so callers check for 2xx
// themselves.
awaitable<std::optional<int>> post(const Turn& t, std::string target, std::string body) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), t.port);
    auto connecting = socket.async_connect(to, kTuple);
    auto [connect_error] = co_await std::move(connecting);
    if (connect_error) co_return std::nullopt;
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(t.port));
    req.set(http::field::authorization, t.auth);
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    // Sets Content-Length from the body, so it has to come after the body is in place.
    req.prepare_payload();
    auto writing = http::async_write(socket, req, kTuple);
    auto [write_error, written] = co_await std::move(writing);
    if (write_error) co_return std::nullopt;
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    auto reading = http::async_read(socket, buffer, res, kTuple);
    auto [read_error, read] = co_await std::move(reading);
    if (read_error) co_return std::nullopt;
    co_return static_cast<int>(res.result_int());
}

// Waits for the phone's decision on one permission and passes it on. The time-out denies it; a run
// that ended first leaves it to the server, which goes with the run.
awaitable<void> answer(const Turn& t, std::string approval_id, std::string permission_id,
                       std::shared_ptr<util::Wakeup> waiter, std::chrono::steady_clock::time_point deadline) {
    // The board is asked before each wait, so a decision made before this coroutine first ran is
    // not missed, and a wake-up without an outcome just leads to another wait.
    std::optional<approvals::Outcome> outcome;
    while (!(outcome = t.request.board->outcome(approval_id))) {
        bool woken = co_await waiter->wait_until(deadline);
        if (!woken) {
            outcome = t.request.board->expire(approval_id);
            break;
        }
    }
    // Only a decision from the phone or a time-out is posted. Any other outcome, such as one made
    // when the run ended, needs no reply.
    if (outcome->by != "remote" && outcome->by != "timeout") co_return;
    ChannelDecision decision{outcome->decision == approvals::Decision::Allow, outcome->message};
    auto replying = post(t, "/permission/" + permission_id + "/reply", approval_answer(decision));
    auto status = co_await std::move(replying);
    // Whole-number division: 200 and 204 both give 2, 404 gives 4.
    if (!status || *status / 100 != 2)
        logging::warn(kTarget, "OpenCode's server did not take the answer to a permission",
                      {{"status", status ? std::to_string(*status) : "no answer"}});
}

// Reads the server's output until it names its port; none when it ended or the time ran out.
awaitable<std::optional<unsigned short>> await_listening(asio::posix::stream_descriptor& out, std::string& buffer) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, kStartLimit);
    // A cancelled timer calls this with an error, and the output is then left alone. When the time
    // really runs out, cancelling the read makes it fail, which ends the loop below without a
    // port.
    timer->async_wait([&out](boost::system::error_code ec) {
        boost::system::error_code ignored;
        if (!ec) out.cancel(ignored);
    });
    std::optional<unsigned short> port;
    for (;;) {
        // At most 64 KiB are held: a longer line without a break ends the read with an error, and
        // no port is found.
        auto reading = asio::async_read_until(out, asio::dynamic_buffer(buffer, 64 * 1024), '\n', kTuple);
        auto [ec, n] = co_await std::move(reading);
        if (ec) break;
        std::string line = buffer.substr(0, n);
        // The read may have fetched more than one line, so only the first `n` bytes go. With "a",
        // a line break and "bc" in the buffer, `n` is 2 and "bc" stays.
        buffer.erase(0, n);
        if ((port = listening_port(line))) break;
    }
    // Otherwise the timer would keep the io_context running and later cancel the read in
    // discard_output().
    timer->cancel();
    co_return port;
}

// The pipe has to be emptied for as long as the server runs; once it was full, the server would
// block on its next print. Ends when run_turn() closes the descriptor.
awaitable<void> discard_output(asio::posix::stream_descriptor& out) {
    char scrap[4096];
    for (;;) {
        auto reading = out.async_read_some(asio::buffer(scrap), kTuple);
        auto [ec, n] = co_await std::move(reading);
        if (ec) co_return;
    }
}

// The whole turn; true when it ended with the session idle and no error.
awaitable<bool> drive(Turn& t, asio::posix::stream_descriptor& out) {
    auto ex = co_await asio::this_coro::executor;
    std::string early;
    auto listening = await_listening(out, early);
    auto port = co_await std::move(listening);
    if (!port) {
        logging::warn(kTarget, "OpenCode's server did not start listening");
        co_return false;
    }
    t.port = *port;
    asio::co_spawn(ex, discard_output(out), asio::detached);

    // The events are followed before the message goes, so that none of the turn's is missed.
    asio::ip::tcp::socket events(ex);
    asio::ip::tcp::endpoint server(asio::ip::address_v4::loopback(), t.port);
    auto connecting = events.async_connect(server, kTuple);
    auto [connect_error] = co_await std::move(connecting);
    if (connect_error) co_return false;
    http::request<http::empty_body> req{http::verb::get, "/event", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(t.port));
    req.set(http::field::authorization, t.auth);
    req.set(http::field::accept, "text/event-stream");
    auto writing = http::async_write(events, req, kTuple);
    auto [write_error, written] = co_await std::move(writing);
    if (write_error) co_return false;
    boost::beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    // The stream has no set length, and the parser's default limit would cut off a long turn.
    parser.body_limit(boost::none);
    auto reading_header = http::async_read_header(events, buffer, parser, kTuple);
    auto [header_error, header_bytes] = co_await std::move(reading_header);
    if (header_error || parser.get().result() != http::status::ok) {
        logging::warn(kTarget, "OpenCode's server refused its event stream");
        co_return false;
    }

    json prompt = {{"parts", json::array({{{"type", "text"}, {"text", t.request.message}}})}};
    // Only the acceptance of the message is checked here; how the turn goes is learned from the
    // events, which wait in the other socket meanwhile.
    auto sending = post(t, "/session/" + t.request.session_id + "/prompt_async", prompt.dump());
    auto sent = co_await std::move(sending);
    if (!sent || *sent / 100 != 2) {
        logging::warn(kTarget, "OpenCode's server refused the message",
                      {{"status", sent ? std::to_string(*sent) : "no answer"}});
        co_return false;
    }

    EventStream stream;
    std::vector<std::string> held;  // approval ids, for ending those left when the turn ends
    bool busy = false, failed = false, idle = false;
    char data[16 * 1024];
    while (!idle && !parser.is_done()) {
        // Set anew for each read, because the parser lowers `size` to the room left: with 16000 of
        // 16384 left, 384 bytes have arrived.
        parser.get().body().data = data;
        parser.get().body().size = sizeof data;
        auto reading = http::async_read_some(events, buffer, parser, kTuple);
        auto [ec, n] = co_await std::move(reading);
        // need_buffer says that `data` is full, not that the read failed; the next pass gives the
        // parser room again.
        if (ec && ec != http::error::need_buffer) break;
        stream.feed(std::string_view(data, sizeof data - parser.get().body().size));
        for (const auto& text : stream.take()) {
            // Text that is not JSON parses to a discarded value, which is no object, so
            // server_event() passes over it.
            auto e = server_event(json::parse(text, nullptr, false), t.request.session_id);
            switch (e.kind) {
                case ServerEvent::Kind::Permission: {
                    approvals::Approval a;
                    a.run_id = t.request.run_id;
                    a.session_id = t.request.session_id;
                    a.agent_type = models::AgentType::Opencode;
                    a.tool_name = std::move(e.tool_name);
                    auto kept = approvals::keep_input(e.tool_input);
                    a.tool_input = std::move(kept.value);
                    a.tool_input_cut = kept.cut;
                    a.cwd = t.request.cwd;
                    a.tool_use_id = e.permission_id;
                    auto waiter = std::make_shared<util::Wakeup>(ex);
                    auto added = t.request.board->request(std::move(a), waiter);
                    held.push_back(added.id);
                    // Runs beside this loop, so events are still read while a decision is awaited.
                    // The waiter is shared with the board, which was given it with the request.
                    asio::co_spawn(ex, answer(t, added.id, e.permission_id, waiter, added.deadline), asio::detached);
                    break;
                }
                case ServerEvent::Kind::Busy: busy = true; break;
                // Idle counts only after busy. The session may report idle before it takes up the
                // message, and that must not end the turn: idle, busy, idle ends at the third
                // event, not the first.
                case ServerEvent::Kind::Idle: idle = idle || busy; break;
                // An error does not end the loop; the turn still runs to idle and is then reported
                // as failed.
                case ServerEvent::Kind::Error: failed = true; break;
                case ServerEvent::Kind::None: break;
            }
        }
    }
    boost::system::error_code ignored;
    events.close(ignored);
    // Questions still open go with the run: their waits end now, not at their deadline.
    for (const auto& id : held) t.request.board->end(id, "run-ended", "The run ended before a decision was made.");
    if (!idle) logging::warn(kTarget, "OpenCode's event stream ended before the turn did");
    co_return idle && !failed;
}

void run_turn(platform::Child child, Turn t) {
    platform::name_this_thread("opencode-run");
    bool ok = false;
    {
        // One thread runs all the coroutines, so they use `t` and `out` without locks.
        asio::io_context io(1);
        // `out` owns this duplicate and closes it. Close-on-exec keeps it from programs the daemon
        // starts later.
        asio::posix::stream_descriptor out(io, ::fcntl(child.take_output().get(), F_DUPFD_CLOEXEC, 0));
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                auto driving = drive(t, out);
                ok = co_await std::move(driving);
                boost::system::error_code ignored;
                out.close(ignored);  // ends the read of what the server prints
            },
            asio::detached);
        // Returns once no coroutine has anything left to wait for. An answer already on its way is
        // thus finished before the server is told to stop.
        io.run();
    }
    // Asked to stop first (it keeps its database consistent); killed with its group if it lingers.
    ::kill(-child.pid(), SIGTERM);
    (void)child.wait(kStopLimit);
    // Comes last, after the wait for the server. 0 stands for a turn that reached idle without an
    // error, 1 for everything else.
    t.request.ended(ok ? 0 : 1);
}

}  // namespace

// An error returned from here means that no thread was started and `ended` will not be called, so
// the caller has to close the run itself. After success the thread calls `ended` when the turn is
// over.
util::Status start_served_turn(ServedTurn turn) {
    Turn t;
    std::string password = runs::new_secret();
    if (password.empty()) return util::Error{"no random bytes for the server's password"};
    t.auth = basic_auth("opencode", password);
    platform::ChildOptions options;
    // Port 0 lets the system choose a free one; the server prints it, which is why its output is
    // captured.
    options.argv = {turn.program, "serve", "--hostname", "127.0.0.1", "--port", "0"};
    options.env = turn.env;
    options.env.emplace_back("OPENCODE_SERVER_PASSWORD", password);
    options.env.emplace_back("OPENCODE_CONFIG_CONTENT", std::string(kAskConfig));
    options.cwd = turn.cwd;
    options.output = platform::ChildOptions::Output::Capture;
    auto child = platform::Child::start(options);
    if (!child) return child.error();
    // Must come before `turn` is moved away and before the thread starts, so that `began` is
    // called ahead of `ended`.
    if (turn.began) turn.began(child->pid());
    t.request = std::move(turn);
    std::thread(run_turn, std::move(*child), std::move(t)).detach();
    return util::success();
}

}  // namespace agents::opencode
