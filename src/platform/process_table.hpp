#pragma once
// The operating system's process table, kept alive across refreshes so that attributes which
// rarely change (command line, working directory) are read only until they are known, and a
// process already known costs next to nothing: its name is looked at again while it is young (a
// fork is followed by its exec) and then on a slow sweep (a process that renames itself later).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProcessInfo {
    std::uint32_t pid = 0;
    std::uint32_t parent = 0;  // as first seen; 0 when unknown
    std::string name;
    std::vector<std::string> cmd;
    std::optional<std::string> cwd;
};

class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    // Drops processes that exited, adds new ones, and retries attributes still unknown. True when
    // the list differs from the last refresh's (a process came or went, or a name, command line or
    // working directory changed); false when it is the same.
    virtual bool refresh() = 0;
    // The processes as of the last refresh, in pid order; texts are valid UTF-8.
    virtual const std::vector<ProcessInfo>& processes() const = 0;
};

// The table of this operating system.
std::unique_ptr<ProcessTable> make_process_table();

}  // namespace platform
