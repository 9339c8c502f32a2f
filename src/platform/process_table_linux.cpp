// Linux process table from /proc: <pid>/stat for the name (read every refresh, it changes on exec),
// <pid>/cmdline and <pid>/cwd read only until known.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <string_view>
#include <utility>

#include "platform/process_table.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace platform {
namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Reads a whole /proc file relative to dir; nullopt when it cannot be opened or read (the process
// exited or we may not look).
std::optional<std::string> read_at(int dir, const char* rel) {
    util::UniqueFd fd(::openat(dir, rel, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::optional<std::string> readlink_at(int dir, const char* rel) {
    std::string buf(4096, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(dir, rel, buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        if (buf.size() >= (1u << 20)) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

struct StatLine {
    std::string name;
    std::uint64_t start_time = 0;
};

// "<pid> (<comm>) <state> ... <starttime: field 22> ..."; comm may hold spaces and parentheses.
std::optional<StatLine> parse_stat(std::string_view text) {
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    StatLine out;
    out.name = util::to_utf8_lossy(text.substr(open + 1, close - open - 1));
    std::string_view rest = text.substr(close + 1);
    // Fields after the name start at field 3 (state); starttime is field 22.
    int field = 2;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        std::size_t j = i;
        while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
        if (j == i) break;
        ++field;
        if (field == 22) {
            auto token = rest.substr(i, j - i);
            std::from_chars(token.data(), token.data() + token.size(), out.start_time);
            return out;
        }
        i = j;
    }
    return out;
}

std::vector<std::string> split_cmdline(std::string_view raw) {
    std::vector<std::string> args;
    if (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
    if (raw.empty()) return args;
    std::size_t start = 0;
    for (;;) {
        auto nul = raw.find('\0', start);
        args.push_back(util::to_utf8_lossy(raw.substr(start, nul == std::string_view::npos ? raw.npos : nul - start)));
        if (nul == std::string_view::npos) break;
        start = nul + 1;
    }
    return args;
}

class LinuxProcessTable final : public ProcessTable {
public:
    LinuxProcessTable() : proc_(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

    void refresh() override {
        std::vector<std::uint32_t> pids = list_pids();
        std::vector<ProcessInfo> infos;
        std::vector<Meta> metas;
        infos.reserve(pids.size());
        metas.reserve(pids.size());
        std::size_t old = 0;
        char rel[64];
        for (std::uint32_t pid : pids) {
            auto base = std::to_chars(rel, rel + 16, pid).ptr;
            auto path = [&](const char* leaf) {
                std::strcpy(base, leaf);
                return rel;
            };
            auto stat_text = read_at(proc_.get(), path("/stat"));
            if (!stat_text) continue;  // exited since the listing
            auto stat = parse_stat(*stat_text);
            if (!stat) continue;

            while (old < infos_.size() && infos_[old].pid < pid) ++old;
            ProcessInfo info;
            Meta meta;
            if (old < infos_.size() && infos_[old].pid == pid && metas_[old].start_time == stat->start_time) {
                info = std::move(infos_[old]);
                meta = metas_[old];
            } else {
                info.pid = pid;
                meta.start_time = stat->start_time;
            }
            info.name = std::move(stat->name);
            if (!meta.cmd_known) {
                if (auto raw = read_at(proc_.get(), path("/cmdline"))) {
                    info.cmd = split_cmdline(*raw);
                    meta.cmd_known = true;
                }
            }
            if (!info.cwd) {
                if (auto link = readlink_at(proc_.get(), path("/cwd"))) info.cwd = util::to_utf8_lossy(*link);
            }
            infos.push_back(std::move(info));
            metas.push_back(meta);
        }
        infos_ = std::move(infos);
        metas_ = std::move(metas);
    }

    const std::vector<ProcessInfo>& processes() const override { return infos_; }

private:
    struct Meta {
        std::uint64_t start_time = 0;  // tells a reused pid from the process that had it before
        bool cmd_known = false;
    };

    std::vector<std::uint32_t> list_pids() const {
        std::vector<std::uint32_t> pids;
        if (!proc_) return pids;
        int fd = ::dup(proc_.get());
        if (fd < 0) return pids;
        std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
        if (!dir) {
            ::close(fd);
            return pids;
        }
        ::rewinddir(dir.get());
        while (auto* entry = ::readdir(dir.get())) {
            std::string_view name = entry->d_name;
            std::uint32_t pid = 0;
            auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
            if (ec == std::errc() && end == name.data() + name.size()) pids.push_back(pid);
        }
        std::sort(pids.begin(), pids.end());
        return pids;
    }

    util::UniqueFd proc_;
    std::vector<ProcessInfo> infos_;  // sorted by pid
    std::vector<Meta> metas_;         // parallel to infos_
};

}  // namespace

std::unique_ptr<ProcessTable> make_process_table() { return std::make_unique<LinuxProcessTable>(); }

}  // namespace platform
