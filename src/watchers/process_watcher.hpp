#pragma once
// The process monitor: a snapshot of every process with its listening TCP ports and, where the
// name or command line gives it away, the kind of agent or tool it is.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app_state.hpp"
#include "models.hpp"
#include "platform/listening_sockets.hpp"
#include "platform/process_table.hpp"

namespace process_watcher {

using PortMap = std::unordered_map<std::uint32_t, std::vector<std::uint16_t>>;

// Runs `lsof -iTCP -sTCP:LISTEN -n -P` and maps pids to their listening ports, in lsof's order,
// duplicates kept. A program that cannot be started yields an empty map.
PortMap get_port_map(const std::string& program = "lsof");
// The parsing half of get_port_map, on lsof's standard output.
PortMap parse_lsof_output(std::string_view output);

// The kind of agent or tool a process is, from the program it runs: its name, its first argument's
// base name, and for an interpreter (node, bun, deno, python) the script it runs; words elsewhere in
// its arguments do not count, but for "cargo run". Nothing when none is recognised.
std::optional<models::AgentType> detect_agent(std::string_view name, const std::vector<std::string>& cmd);

// Where the port map comes from: read in-process (platform::ListeningPorts), with lsof only where
// the system refuses that read; or lsof alone.
enum class PortSource { InProcess, Lsof };

// The port map of each cycle. Read in-process, it is read afresh every time (the reader keeps what
// it knows). From lsof, it is taken again only when the listening sockets or the set of processes
// may have changed since the last run, and whenever it is older than max_age (for what the socket
// digest cannot see, such as a listening socket handed to another process); max_age also bounds
// what the in-process reader may leave unchecked.
class PortMapSchedule {
public:
    explicit PortMapSchedule(std::string lsof = "lsof",
                             std::chrono::steady_clock::duration max_age = std::chrono::minutes(5),
                             PortSource source = PortSource::InProcess);
    // The map for these processes (the table as just refreshed).
    const PortMap& ports(const std::vector<platform::ProcessInfo>& processes);
    // How often lsof has been run.
    std::uint64_t runs() const { return runs_; }

private:
    std::string lsof_;
    std::chrono::steady_clock::duration max_age_;
    std::unique_ptr<platform::ListeningPorts> reader_;
    bool refusal_logged_ = false;
    bool have_ = false;  // ports_ holds lsof's answer
    std::chrono::steady_clock::time_point taken_;
    std::optional<std::uint64_t> sockets_;
    std::vector<std::uint32_t> pids_;
    PortMap ports_;
    std::uint64_t runs_ = 0;
};

// The monitor's state from cycle to cycle: the process table, the port map's schedule and the
// last map, so that a cycle in which nothing changed builds nothing.
class Monitor {
public:
    explicit Monitor(std::unique_ptr<platform::ProcessTable> table, PortMapSchedule ports = PortMapSchedule());
    // Refreshes the table and the ports. The new list (in pid order) when it may differ from
    // `last`, the list this monitor built before (empty at first); nullopt when nothing changed.
    std::optional<std::vector<models::ProcessSnapshot>> cycle(const std::vector<models::ProcessSnapshot>& last);
    // How many processes the last refresh found.
    std::size_t size() const { return table_->processes().size(); }

private:
    std::unique_ptr<platform::ProcessTable> table_;
    PortMapSchedule schedule_;
    PortMap ports_;
    bool built_ = false;
};

// Rebuilds the process list every 3 seconds, forever. Runs on the calling thread.
[[noreturn]] void watch(std::shared_ptr<SharedList<models::ProcessSnapshot>> processes);

}  // namespace process_watcher
