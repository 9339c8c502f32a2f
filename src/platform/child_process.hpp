#pragma once
// Starting programs as child processes, without a shell: children the daemon waits for (a search
// tool, lsof) and children that outlive the request (an agent resuming a session, a Terminal
// window). Every child is started the same way, by one path: argument lists with a NUL byte are
// refused, the child gets the default signal mask and SIGPIPE, none of the daemon's other
// descriptors, its directory, environment and standard input as asked, and failures, including
// one to execute the program, come back as the system error's text ("... (os error N)").
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace platform {

inline constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::milliseconds::max();

struct ChildOptions {
    // argv[0] is the program: a path, or a bare name looked up in PATH.
    std::vector<std::string> argv;
    // Variables set (or replaced) in the child's environment, which is otherwise the daemon's.
    std::vector<std::pair<std::string, std::string>> env;
    // Working directory of the child; the daemon's when absent.
    std::optional<std::string> cwd;
    // Standard input: the daemon's when absent, else exactly this text and then its end (the null
    // device for an empty text; otherwise an unlinked temporary file, so that a child that
    // outlives the daemon's interest still reads all of it).
    std::optional<std::string> input;
    // Standard input from a pipe the daemon writes instead (take_input), for a child it talks to.
    bool input_pipe = false;
    // Standard output: the daemon's, the null device, or a pipe the daemon reads (Child::wait).
    // Standard error follows it to the null device when output is not the daemon's.
    enum class Output { Inherit, Discard, Capture } output = Output::Inherit;
    // Captured output takes standard error too, into the same pipe, in the order written.
    bool error_to_output = false;
    // Of captured output, the bytes kept; the rest is read and dropped so that the child never
    // blocks on a full pipe.
    std::size_t output_limit = std::numeric_limits<std::size_t>::max();
    // Adopted by init instead of being the daemon's child: nobody waits for it. A child that is
    // not detached leads a process group of its own, so that it is killed with what it started.
    bool detach = false;
};

struct ChildOutput {
    // Exit status when the child exited normally; -1 when a signal ended it.
    int exit_status = -1;
    std::string stdout_text;
    bool output_cut = false;  // more came than the limit kept
};

// One started child and everything of it the daemon holds: its pid (which leads its process
// group) and the read end of its output pipe. The child is always reaped: when the system says it
// ended (wait), or else killed with its group and reaped when this goes away.
class Child {
public:
    // Succeeds once the program has been executed. A detached child is handed to init at once:
    // the object returned then holds nothing.
    static util::Result<Child> start(const ChildOptions& options);

    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }

    // Reads the child's output until it ends, then reaps it. Captured output goes to `on_output`
    // piece by piece as it arrives when given (nothing is kept then), else into stdout_text up to
    // the limit. A child still running after `time_limit` is killed with its process group and
    // reaped, and the result is an error naming the limit; the caller logs it.
    util::Result<ChildOutput> wait(std::chrono::milliseconds time_limit = kNoTimeLimit,
                                   const std::function<void(std::string_view)>& on_output = nullptr);

    // Kills the child and its process group (SIGKILL); wait() or the destructor reaps it.
    void kill();

    // Hands the child over to the caller, who must reap it (waitpid); nothing is done to it here.
    pid_t release();

    // The write end of its input pipe and the read end of its output pipe (non-blocking), for a
    // caller that talks to the child itself; invalid when not asked for or taken already.
    util::UniqueFd take_input() { return std::move(input_); }
    util::UniqueFd take_output() { return std::move(output_); }

private:
    Child(pid_t pid, std::string program, util::UniqueFd output, std::size_t output_limit);
    util::Result<int> reap();

    pid_t pid_ = -1;
    std::string program_;        // for the error of one killed at its time limit
    util::UniqueFd exit_watch_;  // readable once the child has ended
    util::UniqueFd output_;      // captured standard output, non-blocking
    util::UniqueFd input_;       // the write end of its input pipe, when asked for
    std::size_t output_limit_ = 0;
};

// Runs `program` with argv[0] = program and `args` after it, the daemon's environment, standard
// input from the null device and standard error discarded, and blocks until it ends (Child::wait).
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
    // The child's standard input, as ChildOptions::input.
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
