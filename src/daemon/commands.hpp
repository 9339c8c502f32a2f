#pragma once
// The daemon's commands besides serving: an agent's hook calling the running daemon, and
// installing the daemon's pieces into the agents.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace commands {

// `hook <agent> <event>`: hands the event on standard input to the running daemon's agent
// channel and prints its answer. Whatever fails, it prints nothing and returns 0, so that the
// agent goes on as without the daemon.
int hook(const std::filesystem::path& data_dir, int argc, char** argv);

// `agents install|uninstall [agent]…`, `agents status`.
// `program`: the daemon's own, which the installed hooks run.
int agents(const std::filesystem::path& home, const std::filesystem::path& data_dir,
           const std::filesystem::path& program, int argc, char** argv);

struct LocalAnswer {
    unsigned status = 0;
    std::string body;
};
// One request to the daemon at `base_url` ("http://127.0.0.1:7474", "http://[::1]:7474"),
// connecting within `connect_limit`; the answer is read until the daemon closes. None when it
// cannot be reached or answers nothing readable.
std::optional<LocalAnswer> local_request(const std::string& base_url, const std::string& method,
                                         const std::string& target,
                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                         const std::string& body, std::chrono::milliseconds connect_limit);

}  // namespace commands
