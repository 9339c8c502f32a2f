#pragma once
// Starting a program that outlives the request: no shell, not waited for, never a zombie.
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace platform {

struct SpawnRequest {
    std::string program;             // a path, or a bare name looked up in PATH
    std::vector<std::string> args;   // without the program itself
    std::optional<std::string> cwd;  // working directory of the child; the daemon's when absent
    bool discard_output = false;     // stdout and stderr to the null device
};

// The program to execute: a name with a slash as it is, a bare name looked up in PATH.
util::Result<std::string> resolve_program(const std::string& program);

// The same, then in the system's default path (confstr _CS_PATH) when PATH does not have it:
// for system tools such as lsof, which macOS keeps in /usr/sbin, a folder a user's PATH (or the
// environment of a launchd job) may lack.
util::Result<std::string> resolve_system_program(const std::string& program);

// Starts the program detached from the daemon: the daemon reaps the short-lived intermediate
// process at once and the program itself is adopted by init. Succeeds once the program has
// been executed; otherwise returns the system error's text ("... (os error N)").
util::Status spawn_detached(const SpawnRequest& request);

}  // namespace platform
