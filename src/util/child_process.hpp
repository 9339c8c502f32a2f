#pragma once
// Runs a program as a child process without a shell and collects its standard output.
// Every descriptor and the child itself are owned by RAII: the child is always reaped,
// and killed first when its collector gives up early.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace util {

struct ChildOutput {
    // Exit status when the child exited normally; -1 when a signal ended it.
    int exit_status = -1;
    std::string stdout_text;
};

// Runs `program` (an absolute path, not looked up in PATH) with argv[0] = program and `args`
// after it, the daemon's environment, standard input from /dev/null and standard error
// discarded, and blocks until it ends. Fails when it cannot be started (missing program,
// an argument holding a NUL byte, argument list too long...).
//
// A child still running after `time_limit` is killed with its process group and reaped, one
// warning line is logged, and the result is an error, as for a program that cannot be started.
inline constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::milliseconds::max();
Result<ChildOutput> run_child(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds time_limit = kNoTimeLimit);

// The same, handing standard output over piece by piece as it arrives, so that the caller can
// work on it while the child still runs. Returns the exit status (-1 for a signal).
Result<int> run_child(const std::string& program, const std::vector<std::string>& args,
                      const std::function<void(std::string_view)>& on_stdout,
                      std::chrono::milliseconds time_limit = kNoTimeLimit);

}  // namespace util
