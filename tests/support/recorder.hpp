#pragma once
// Stand-ins for the agent programs and osascript: shell scripts that record how they were started.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace support {

struct Recording {
    std::string program;            // the name the script was installed under
    std::string cwd;                // physical working directory
    std::vector<std::string> args;  // arguments after the program
    std::string fds;                // `ls -l /proc/self/fd` of the script's shell
    std::string input;              // its standard input when that is a file (Linux only)
};

// Writes an executable script dir/name that records each start into records_dir. `before` runs
// first (e.g. "sleep 5"), `after` once the recording is complete (e.g. "exit 3").
std::filesystem::path install_recorder(const std::filesystem::path& dir, const std::string& name,
                                       const std::filesystem::path& records_dir, const std::string& before = "",
                                       const std::string& after = "");

// Every complete recording in records_dir, in no particular order.
std::vector<Recording> read_recordings(const std::filesystem::path& records_dir);

// Children of `parent` that have exited but were never reaped.
std::vector<pid_t> zombie_children(pid_t parent);

}  // namespace support
