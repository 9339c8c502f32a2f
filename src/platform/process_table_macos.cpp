// macOS process table from libproc and sysctl: the pid list every refresh; the name and start time
// of new processes, of young ones (the name changes on exec) and of the rest on a slow sweep; the
// argument list and working directory only until known.
#include <libproc.h>
#include <sys/proc_info.h>
#include <sys/sysctl.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/proc_args.hpp"
#include "platform/process_table.hpp"
#include "util/text.hpp"

namespace platform {
namespace {

struct BsdInfo {
    std::string name;
    std::uint64_t start_time = 0;  // microseconds since the epoch
    std::uint32_t parent = 0;
};

std::uint64_t micros(std::uint64_t sec, std::uint64_t usec) { return sec * 1000000 + usec; }

std::string_view c_text(const char* s, std::size_t cap) { return {s, ::strnlen(s, cap)}; }

// Another user's process refuses proc_pidinfo (EPERM); the kernel's process list still tells
// its short name and start time.
std::optional<BsdInfo> bsd_info_from_sysctl(pid_t pid) {
    int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
    struct kinfo_proc kp {};
    std::size_t size = sizeof kp;
    if (::sysctl(mib, 4, &kp, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
    const auto& start = kp.kp_proc.p_starttime;
    return BsdInfo{util::to_utf8_lossy(c_text(kp.kp_proc.p_comm, sizeof kp.kp_proc.p_comm)),
                   micros(std::uint64_t(start.tv_sec), std::uint64_t(start.tv_usec)),
                   static_cast<std::uint32_t>(kp.kp_eproc.e_ppid)};
}

// nullopt: the process is gone.
std::optional<BsdInfo> bsd_info(pid_t pid) {
    struct proc_bsdinfo info {};
    int n = ::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info);
    if (n != static_cast<int>(sizeof info)) {
        if (n < 0 && errno == EPERM) return bsd_info_from_sysctl(pid);
        return std::nullopt;
    }
    // pbi_comm is cut to 16 bytes; pbi_name holds the longer name when there is one.
    std::string_view name = c_text(info.pbi_name, sizeof info.pbi_name);
    if (name.empty()) name = c_text(info.pbi_comm, sizeof info.pbi_comm);
    return BsdInfo{util::to_utf8_lossy(name), micros(info.pbi_start_tvsec, info.pbi_start_tvusec), info.pbi_ppid};
}

enum class CwdRead { Known, Unknown, Gone };

CwdRead read_cwd(pid_t pid, std::optional<std::string>& cwd) {
    struct proc_vnodepathinfo info {};
    int n = ::proc_pidinfo(pid, PROC_PIDVNODEPATHINFO, 0, &info, sizeof info);
    if (n == static_cast<int>(sizeof info)) {
        std::string_view path = c_text(info.pvi_cdir.vip_path, sizeof info.pvi_cdir.vip_path);
        if (path.empty()) return CwdRead::Unknown;
        cwd = util::to_utf8_lossy(path);
        return CwdRead::Known;
    }
    if (n == 0 || (n < 0 && errno == ESRCH)) return CwdRead::Gone;
    return CwdRead::Unknown;  // EPERM: another user's process; asked again next refresh
}

std::size_t argument_area_size() {
    int mib[2] = {CTL_KERN, KERN_ARGMAX};
    int argmax = 0;
    std::size_t size = sizeof argmax;
    if (::sysctl(mib, 2, &argmax, &size, nullptr, 0) != 0 || argmax <= 0) return 0;
    return static_cast<std::size_t>(argmax);
}

// Reads a process's name this many times after it is first seen (a fork is soon followed by its
// exec), then once every kSweep refreshes, spread over the pids.
constexpr std::uint32_t kYoung = 3;
constexpr std::uint64_t kSweep = 20;

class MacProcessTable final : public ProcessTable {
public:
    MacProcessTable() : area_(argument_area_size(), '\0') {}

    bool refresh() override {
        std::vector<pid_t> pids = list_pids();
        std::vector<ProcessInfo> infos;
        std::vector<Meta> metas;
        infos.reserve(pids.size());
        metas.reserve(pids.size());
        ++cycle_;
        bool changed = false;
        std::size_t old = 0, kept = 0;
        for (pid_t pid : pids) {
            auto upid = static_cast<std::uint32_t>(pid);
            while (old < infos_.size() && infos_[old].pid < upid) ++old;
            bool known = old < infos_.size() && infos_[old].pid == upid;
            ProcessInfo info;
            Meta meta;
            // Reusing a pid takes the whole pid space between two refreshes: a known pid is the
            // same process until its start time is looked at again.
            if (known && metas_[old].looks >= kYoung && (cycle_ + upid) % kSweep != 0) {
                info = std::move(infos_[old]);
                meta = metas_[old];
                ++kept;
            } else {
                auto bsd = bsd_info(pid);
                if (!bsd) continue;  // exited since the listing
                if (known && metas_[old].start_time == bsd->start_time) {
                    info = std::move(infos_[old]);
                    meta = metas_[old];
                    ++kept;
                } else {
                    info.pid = upid;
                    info.parent = bsd->parent;
                    meta.start_time = bsd->start_time;
                    changed = true;
                }
                if (meta.looks < kYoung) ++meta.looks;
                if (info.name != bsd->name) {
                    info.name = std::move(bsd->name);
                    changed = true;
                }
            }
            if (!info.cwd) {
                auto read = read_cwd(pid, info.cwd);
                if (read == CwdRead::Gone) {
                    changed = true;
                    continue;
                }
                changed |= read == CwdRead::Known;
            }
            if (!meta.cmd_known) {
                if (auto area = read_arguments(pid)) {
                    info.cmd = parse_procargs2(*area);
                    // Empty in the middle of an exec: read again while the process is young.
                    meta.cmd_known = !info.cmd.empty() || meta.looks >= kYoung;
                    changed |= !info.cmd.empty();
                }
            }
            infos.push_back(std::move(info));
            metas.push_back(meta);
        }
        changed |= kept != infos_.size();  // some exited
        infos_ = std::move(infos);
        metas_ = std::move(metas);
        return changed;
    }

    const std::vector<ProcessInfo>& processes() const override { return infos_; }

private:
    struct Meta {
        std::uint64_t start_time = 0;  // tells a reused pid from the process that had it before
        std::uint32_t looks = 0;       // how often the name was read
        bool cmd_known = false;
    };

    // Sorted and without repeats.
    static std::vector<pid_t> list_pids() {
        std::vector<pid_t> pids;
        int count = ::proc_listallpids(nullptr, 0);
        if (count <= 0) return pids;
        for (;;) {
            // Room for processes started between the two calls; a full buffer may have been cut.
            pids.assign(static_cast<std::size_t>(count) + 64, 0);
            int bytes = static_cast<int>(pids.size() * sizeof(pid_t));
            count = ::proc_listallpids(pids.data(), bytes);
            if (count <= 0) return {};
            if (static_cast<std::size_t>(count) < pids.size()) break;
        }
        pids.resize(static_cast<std::size_t>(count));
        std::sort(pids.begin(), pids.end());
        pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
        return pids;
    }

    // The process's argument area, or nullopt while it cannot be read (a zombie, pid 0, or a
    // process the kernel keeps from us): asked again next refresh. The buffer must be exactly
    // KERN_ARGMAX bytes: a larger one is refused, a smaller one gets the end of the area.
    std::optional<std::string_view> read_arguments(pid_t pid) {
        if (area_.empty()) return std::nullopt;
        int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
        std::size_t size = area_.size();
        if (::sysctl(mib, 3, area_.data(), &size, nullptr, 0) != 0) return std::nullopt;
        return std::string_view(area_.data(), std::min(size, area_.size()));
    }

    std::string area_;                // KERN_ARGMAX bytes, reused for every process
    std::uint64_t cycle_ = 0;
    std::vector<ProcessInfo> infos_;  // sorted by pid
    std::vector<Meta> metas_;         // parallel to infos_
};

}  // namespace

std::unique_ptr<ProcessTable> make_process_table() { return std::make_unique<MacProcessTable>(); }

}  // namespace platform
