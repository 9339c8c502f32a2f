#include "process_watcher.hpp"

#include <cerrno>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>
#include <utility>

#include "logging.hpp"
#include "platform/child_process.hpp"
#include "platform/listening_sockets.hpp"
#include "util/text.hpp"

namespace process_watcher {
namespace {

constexpr std::string_view kTarget = "mosswell_daemon::process_watcher";

// Splits at runs of Unicode white space, like the fields of a column listing.
std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    const auto* s = reinterpret_cast<const std::uint8_t*>(line.data());
    std::int32_t len = static_cast<std::int32_t>(line.size());
    std::int32_t i = 0, start = -1;
    while (i < len) {
        std::int32_t at = i;
        UChar32 c;
        U8_NEXT(s, i, len, c);
        bool ws = c >= 0 && u_isUWhiteSpace(c);
        if (ws && start >= 0) {
            fields.push_back(line.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
            start = -1;
        } else if (!ws && start < 0) {
            start = at;
        }
    }
    if (start >= 0) fields.push_back(line.substr(static_cast<std::size_t>(start)));
    return fields;
}

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

PortMap parse_lsof_output(std::string_view raw) {
    PortMap map;
    std::string text = util::to_utf8_lossy(raw);
    std::string_view rest = text;
    bool header = true;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (header) {
            header = false;
            continue;
        }
        auto fields = split_fields(line);
        if (fields.size() < 9) continue;
        auto pid = parse_unsigned<std::uint32_t>(fields[1]);
        if (!pid) continue;
        std::string_view address = fields[8];
        auto colon = address.rfind(':');
        auto port = parse_unsigned<std::uint16_t>(colon == std::string_view::npos ? address : address.substr(colon + 1));
        if (!port) continue;
        map[*pid].push_back(*port);
    }
    return map;
}

PortMap get_port_map(const std::string& program) {
    auto path = platform::resolve_system_program(program);
    if (!path) return {};
    // A hung lsof must not hold up the snapshots after it: then the ports are simply unknown.
    auto out = platform::run_child(*path, {"-iTCP", "-sTCP:LISTEN", "-n", "-P"}, std::chrono::seconds(10));
    if (!out) {
        if (out.error().code == ETIMEDOUT) logging::warn(kTarget, "lsof did not finish", {{"error", out.error().describe()}});
        return {};
    }
    return parse_lsof_output(out->stdout_text);
}

std::optional<models::AgentType> detect_agent(std::string_view name, const std::vector<std::string>& cmd) {
    using models::AgentType;
    std::string joined;
    for (std::size_t i = 0; i < cmd.size(); ++i) {
        if (i) joined += ' ';
        joined += cmd[i];
    }
    std::string text = util::to_lower_unicode(joined);
    std::string lower = util::to_lower_unicode(name);
    auto either = [&](std::string_view word) { return contains(lower, word) || contains(text, word); };
    if (either("claude")) return AgentType::Claude;
    if (either("codex")) return AgentType::Codex;
    if (either("opencode")) return AgentType::Opencode;
    if (lower == "sun") return AgentType::Sun;
    if (contains(lower, "node")) return AgentType::Node;
    if (contains(lower, "python")) return AgentType::Python;
    if (lower == "cargo" || contains(text, "cargo run")) return AgentType::Cargo;
    return std::nullopt;
}

PortMapSchedule::PortMapSchedule(std::string lsof, std::chrono::steady_clock::duration max_age, PortSource source)
    : lsof_(std::move(lsof)),
      max_age_(max_age),
      reader_(source == PortSource::InProcess ? platform::make_listening_ports(max_age) : nullptr) {}

const PortMap& PortMapSchedule::ports(const std::vector<platform::ProcessInfo>& processes) {
    std::vector<std::uint32_t> pids;
    pids.reserve(processes.size());
    for (const auto& p : processes) pids.push_back(p.pid);
    std::sort(pids.begin(), pids.end());
    if (reader_) {
        auto read = reader_->read(pids);
        if (read) {
            ports_.clear();
            for (const auto& d : *read) ports_[d.pid].push_back(d.port);
            have_ = false;
            return ports_;
        }
        if (!std::exchange(refusal_logged_, true))
            logging::warn(kTarget, "listening ports cannot be read in-process; lsof lists them instead",
                          {{"error", read.error().describe()}});
    }
    // Both are looked at before lsof runs: whatever changes during its run shows next time.
    auto sockets = platform::listening_sockets_digest();
    auto now = std::chrono::steady_clock::now();
    bool fresh = have_ && sockets && sockets == sockets_ && pids == pids_ && now - taken_ < max_age_;
    if (fresh) return ports_;
    ports_ = get_port_map(lsof_);
    ++runs_;
    have_ = true;
    taken_ = now;
    sockets_ = sockets;
    pids_ = std::move(pids);
    return ports_;
}

std::vector<models::ProcessSnapshot> snapshot(platform::ProcessTable& table, const std::string& lsof) {
    PortMapSchedule always(lsof, std::chrono::steady_clock::duration::zero(), PortSource::Lsof);
    return snapshot(table, always);
}

std::vector<models::ProcessSnapshot> snapshot(platform::ProcessTable& table, PortMapSchedule& schedule) {
    table.refresh();
    const PortMap& ports = schedule.ports(table.processes());
    std::vector<models::ProcessSnapshot> out;
    out.reserve(table.processes().size());
    for (const auto& p : table.processes()) {
        models::ProcessSnapshot s;
        s.pid = p.pid;
        s.name = p.name;
        s.cmd = p.cmd;
        s.cwd = p.cwd;
        if (auto it = ports.find(p.pid); it != ports.end()) s.ports = it->second;
        s.agent_type = detect_agent(p.name, p.cmd);
        out.push_back(std::move(s));
    }
    return out;
}

void watch(std::shared_ptr<SharedList<models::ProcessSnapshot>> processes) {
    auto table = platform::make_process_table();
    PortMapSchedule ports;
    for (;;) {
        auto list = snapshot(*table, ports);
        logging::debug(kTarget, "Refreshed " + std::to_string(list.size()) + " processes");
        // An unchanged list is not published again, so the answers made from it stay valid.
        if (list != *processes->load()) processes->store(std::move(list));
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
}

}  // namespace process_watcher
