#pragma once
// The process monitor: a snapshot of every process with its listening TCP ports and, where the
// name or command line gives it away, the kind of agent or tool it is.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app_state.hpp"
#include "models.hpp"
#include "platform/process_table.hpp"

namespace process_watcher {

using PortMap = std::unordered_map<std::uint32_t, std::vector<std::uint16_t>>;

// Runs `lsof -iTCP -sTCP:LISTEN -n -P` and maps pids to their listening ports, in lsof's order,
// duplicates kept. A program that cannot be started yields an empty map.
PortMap get_port_map(const std::string& program = "lsof");
// The parsing half of get_port_map, on lsof's standard output.
PortMap parse_lsof_output(std::string_view output);

std::optional<models::AgentType> detect_agent(std::string_view name, const std::vector<std::string>& cmd);

// One cycle: refresh the table, list the ports, build the snapshots.
std::vector<models::ProcessSnapshot> snapshot(platform::ProcessTable& table, const std::string& lsof = "lsof");

// Rebuilds the process list every 3 seconds, forever. Runs on the calling thread.
[[noreturn]] void watch(std::shared_ptr<SharedList<models::ProcessSnapshot>> processes);

}  // namespace process_watcher
