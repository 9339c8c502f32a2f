#pragma once
// A run with remote approvals through OpenCode's own server, `opencode serve`: the daemon starts
// it on loopback in the session's folder with every permission set to "ask" and a password of its
// own, follows its event stream (server-sent events on GET /event), sends the message
// (POST /session/{id}/prompt_async), turns each `permission.asked` of the session into an approval
// of the run and answers it (POST /permission/{id}/reply). The turn ends when the session is idle
// again; the server is then stopped with its process group.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "approvals.hpp"
#include "util/result.hpp"

namespace agents::opencode {

// The events of a server-sent event stream, fed in pieces as they arrive: the data of each event
// (its `data:` lines joined by new lines), once its blank line has come. A stream that never ends
// an event keeps at most `limit` bytes of it and drops the rest of that event.
class EventStream {
public:
    explicit EventStream(std::size_t limit = 8 * 1024 * 1024) : limit_(limit) {}
    void feed(std::string_view bytes);
    // The events completed so far, oldest first; taken.
    std::vector<std::string> take() { return std::exchange(done_, {}); }

private:
    void line(std::string_view text);
    std::size_t limit_;
    std::string pending_;  // a line not yet ended
    std::string data_;     // the event being read
    bool has_data_ = false;
    bool overflow_ = false;
    std::vector<std::string> done_;
};

// The port of the line the server prints once it listens ("... listening on http://HOST:PORT").
std::optional<unsigned short> listening_port(std::string_view line);

// What one event of the server means for the run of session `session_id`.
struct ServerEvent {
    enum class Kind { None, Permission, Busy, Idle, Error } kind = Kind::None;
    std::string permission_id;  // Permission
    std::string tool_name;
    nlohmann::json tool_input;
};
ServerEvent server_event(const nlohmann::json& event, std::string_view session_id);

struct ServedTurn {
    std::string program;
    std::string cwd;
    std::vector<std::pair<std::string, std::string>> env;
    std::string session_id;
    std::string message;
    std::string run_id;
    std::shared_ptr<approvals::Board> board;
    // Called once with the server's pid (the leader of its process group) as soon as it runs.
    std::function<void(pid_t)> began;
    // Called once, from the turn's own thread, after the server is gone: 0 when the turn ended
    // with the session idle, 1 when it failed.
    std::function<void(std::optional<int>)> ended;
};

// Starts the server and the turn's driver on a thread of its own; an error when the program
// cannot be started (`ended` is then never called).
util::Status start_served_turn(ServedTurn turn);

}  // namespace agents::opencode
