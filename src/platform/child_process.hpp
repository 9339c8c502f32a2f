#pragma once
// Starting programs as child processes, without a shell: children the daemon waits for (a search
// tool, lsof) and children that outlive the request (an agent resuming a session, a Terminal
// window). Both are started the same way: argument lists with a NUL byte are refused, the child
// gets the default signal mask and SIGPIPE, none of the daemon's other descriptors, and failures,
// including one to execute the program, come back as the system error's text
// ("... (os error N)").
#include <chrono>
#include <functional>
#include <optional>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace platform {

struct ChildOutput {
    // Exit status when the child exited normally; -1 when a signal ended it.
    int exit_status = -1;
    std::string stdout_text;
};

// Runs `program` (an absolute path, not looked up in PATH) with argv[0] = program and `args`
// after it, the daemon's environment, standard input from /dev/null and standard error
// discarded, and blocks until it ends. Every descriptor and the child itself are owned by RAII:
// the child is always reaped, and killed first when its collector gives up early.
//
// A child still running after `time_limit` is killed with its process group and reaped, and the
// result is an error naming the limit, as for a program that cannot be started; the caller logs it.
inline constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::milliseconds::max();
util::Result<ChildOutput> run_child(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds time_limit = kNoTimeLimit);

// The same, handing standard output over piece by piece as it arrives, so that the caller can
// work on it while the child still runs. Returns the exit status (-1 for a signal).
util::Result<int> run_child(const std::string& program, const std::vector<std::string>& args,
                      const std::function<void(std::string_view)>& on_stdout,
                      std::chrono::milliseconds time_limit = kNoTimeLimit);

struct SpawnRequest {
    std::string program;             // a path, or a bare name looked up in PATH
    std::vector<std::string> args;   // without the program itself
    std::optional<std::string> cwd;  // working directory of the child; the daemon's when absent
    bool discard_output = false;     // stdout and stderr to the null device
    // Variables set (or replaced) in the child's environment, which is otherwise the daemon's.
    std::vector<std::pair<std::string, std::string>> env;
    // The child's standard input: the daemon's when absent, else exactly this text and then its
    // end (the null device for an empty text; otherwise an unlinked temporary file).
    std::optional<std::string> input;
};

// The program to execute: a name with a slash as it is, a bare name looked up in PATH.
util::Result<std::string> resolve_program(const std::string& program);

// The same, then in the system's default path (confstr _CS_PATH) when PATH does not have it:
// for system tools such as lsof, which macOS keeps in /usr/sbin, a folder a user's PATH (or the
// environment of a launchd job) may lack.
util::Result<std::string> resolve_system_program(const std::string& program);

// Starts a program as the daemon's own child, which the caller must reap (waitpid) once it ends.
// Succeeds once the program has been executed; returns its pid.
util::Result<pid_t> spawn_owned(const SpawnRequest& request);

// Starts a program that outlives the request, detached from the daemon: the daemon reaps the
// short-lived intermediate process at once and the program itself is adopted by init. Succeeds
// once the program has been executed.
util::Status spawn_detached(const SpawnRequest& request);

}  // namespace platform
