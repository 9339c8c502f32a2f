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

namespace {

std::string_view base_name(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The program a command line runs, as its first argument names it: "sshd: dev@pts/0" is a program
// that rewrote its arguments into a title, so a first argument with a space is cut there unless it
// is a path to a file.
std::string_view program_of(std::string_view first) {
    if (auto space = first.find(' '); space != std::string_view::npos && !first.starts_with('/'))
        first = first.substr(0, space);
    return base_name(first);
}

bool is_interpreter(std::string_view program) {
    return program == "node" || program == "nodejs" || program == "bun" || program == "deno" ||
           program.starts_with("python");
}

// The script or module an interpreter runs (its first argument that is not an option); empty for
// inline code or when there is none.
std::string_view script_of(const std::vector<std::string>& cmd) {
    static constexpr std::string_view kTakesValue[] = {"-r", "--require", "--import", "--loader",
                                                       "--experimental-loader", "-C", "--conditions", "-W", "-X"};
    static constexpr std::string_view kInline[] = {"-c", "-e", "--eval", "-p", "--print"};
    for (std::size_t i = 1; i < cmd.size(); ++i) {
        std::string_view arg = cmd[i];
        if (arg == "-m" && i + 1 < cmd.size()) return cmd[i + 1];  // python -m module
        if (std::find(std::begin(kInline), std::end(kInline), arg) != std::end(kInline)) return {};
        if (std::find(std::begin(kTakesValue), std::end(kTakesValue), arg) != std::end(kTakesValue)) {
            ++i;
            continue;
        }
        if (arg.starts_with('-')) continue;
        if (i == 1 && (arg == "run" || arg == "x")) continue;  // bun run / deno run
        return arg;
    }
    return {};
}

}  // namespace

std::optional<models::AgentType> detect_agent(std::string_view name, const std::vector<std::string>& cmd) {
    using models::AgentType;
    std::string lower = util::to_lower_unicode(name);
    // The agent is the program that runs, not a word in its arguments: a shell whose command
    // mentions claude, or tmux in a session named after it, is not claude. The program is told by
    // the name, the first argument (exec -a, a title set by the program) and, for an interpreter,
    // the script it runs.
    std::string program = cmd.empty() ? std::string{} : util::to_lower_unicode(program_of(cmd.front()));
    std::string script;
    if (is_interpreter(lower) || is_interpreter(program)) script = util::to_lower_unicode(script_of(cmd));
    auto runs = [&](std::string_view word) {
        return contains(lower, word) || contains(program, word) || contains(script, word);
    };
    if (runs("claude")) return AgentType::Claude;
    if (runs("codex")) return AgentType::Codex;
    if (runs("opencode")) return AgentType::Opencode;
    if (lower == "sun") return AgentType::Sun;
    if (contains(lower, "node")) return AgentType::Node;
    if (contains(lower, "python")) return AgentType::Python;
    if (lower == "cargo") return AgentType::Cargo;
    std::string joined;
    for (std::size_t i = 0; i < cmd.size(); ++i) {
        if (i) joined += ' ';
        joined += cmd[i];
    }
    if (contains(util::to_lower_unicode(joined), "cargo run")) return AgentType::Cargo;
    return std::nullopt;
}

PortMapSchedule::PortMapSchedule(std::string lsof, std::chrono::steady_clock::duration max_age, PortSource source)
    : lsof_(std::move(lsof)),
      max_age_(max_age),
      reader_(source == PortSource::InProcess ? platform::make_listening_ports(max_age) : nullptr) {}

const PortMap& PortMapSchedule::ports(const std::vector<platform::ProcessInfo>& processes) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    pairs.reserve(processes.size());
    for (const auto& p : processes) pairs.emplace_back(p.pid, p.parent);
    std::sort(pairs.begin(), pairs.end());
    std::vector<std::uint32_t> pids, parents;
    pids.reserve(pairs.size());
    parents.reserve(pairs.size());
    for (const auto& [pid, parent] : pairs) {
        pids.push_back(pid);
        parents.push_back(parent);
    }
    if (reader_) {
        auto read = reader_->read(pids, parents);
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

Monitor::Monitor(std::unique_ptr<platform::ProcessTable> table, PortMapSchedule ports)
    : table_(std::move(table)), schedule_(std::move(ports)) {}

std::optional<std::vector<models::ProcessSnapshot>> Monitor::cycle(const std::vector<models::ProcessSnapshot>& last) {
    bool changed = table_->refresh();
    const PortMap& ports = schedule_.ports(table_->processes());
    if (!changed && built_ && ports == ports_) return std::nullopt;
    ports_ = ports;
    built_ = true;
    const auto& processes = table_->processes();
    std::vector<models::ProcessSnapshot> out;
    out.reserve(processes.size());
    // Both lists are in pid order: what a process was recognised as is taken from the last list
    // while its name and command line are the same.
    auto before = last.begin();
    for (const auto& p : processes) {
        models::ProcessSnapshot s;
        s.pid = p.pid;
        s.name = p.name;
        s.cmd = p.cmd;
        s.cwd = p.cwd;
        if (auto it = ports.find(p.pid); it != ports.end()) s.ports = it->second;
        while (before != last.end() && before->pid < p.pid) ++before;
        if (before != last.end() && before->pid == p.pid && before->name == p.name && before->cmd == p.cmd)
            s.agent_type = before->agent_type;
        else
            s.agent_type = detect_agent(p.name, p.cmd);
        out.push_back(std::move(s));
    }
    return out;
}

void watch(std::shared_ptr<SharedList<models::ProcessSnapshot>> processes) {
    Monitor monitor(platform::make_process_table(), PortMapSchedule());
    for (;;) {
        auto last = processes->load();
        // An unchanged list is not built nor published again, so the answers made from it stay valid.
        if (auto list = monitor.cycle(*last)) processes->store(std::move(*list));
        logging::debug(kTarget, "Refreshed " + std::to_string(monitor.size()) + " processes");
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
}

}  // namespace process_watcher
