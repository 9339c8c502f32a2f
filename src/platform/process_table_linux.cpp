// Linux process table from /proc. A refresh lists /proc (pid and inode of each entry) and reads
// the files of new processes only: <pid>/stat for the name and start time, <pid>/cmdline and
// <pid>/cwd until known. A known process's stat is read again while it is young and on a sweep.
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
    std::uint32_t parent = 0;
    std::uint64_t start_time = 0;
};

// "<pid> (<comm>) <state> <ppid> ... <starttime: field 22> ..."; comm may hold spaces and parentheses.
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
        if (field == 4) {
            auto token = rest.substr(i, j - i);
            std::from_chars(token.data(), token.data() + token.size(), out.parent);
        }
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

// Refreshes a process's name this many times after it is first seen (a fork is soon followed by
// its exec), then once every kSweep refreshes, spread over the pids.
constexpr std::uint32_t kYoung = 3;
constexpr std::uint64_t kSweep = 20;

class LinuxProcessTable final : public ProcessTable {
public:
    LinuxProcessTable() : proc_(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

    bool refresh() override {
        std::vector<Entry> entries = list_entries();
        std::vector<ProcessInfo> infos;
        std::vector<Meta> metas;
        infos.reserve(entries.size());
        metas.reserve(entries.size());
        ++cycle_;
        bool changed = false;
        std::size_t old = 0, kept = 0;
        char rel[64];
        for (const Entry& entry : entries) {
            std::uint32_t pid = entry.pid;
            auto base = std::to_chars(rel, rel + 16, pid).ptr;
            auto path = [&](const char* leaf) {
                std::strcpy(base, leaf);
                return rel;
            };
            while (old < infos_.size() && infos_[old].pid < pid) ++old;
            bool known = old < infos_.size() && infos_[old].pid == pid;
            // The same /proc entry (a pid reused by a new process gets a new one): nothing to read
            // unless the name is due a look.
            if (known && metas_[old].inode == entry.inode && metas_[old].looks >= kYoung &&
                (cycle_ + pid) % kSweep != 0) {
                ProcessInfo info = std::move(infos_[old]);
                Meta meta = metas_[old];
                changed |= fill_unknown(info, meta, path);
                infos.push_back(std::move(info));
                metas.push_back(meta);
                ++kept;
                continue;
            }
            auto stat_text = read_at(proc_.get(), path("/stat"));
            if (!stat_text) continue;  // exited since the listing
            auto stat = parse_stat(*stat_text);
            if (!stat) continue;

            ProcessInfo info;
            Meta meta;
            if (known && metas_[old].start_time == stat->start_time) {
                info = std::move(infos_[old]);
                meta = metas_[old];
                ++kept;
            } else {
                info.pid = pid;
                info.parent = stat->parent;
                meta.start_time = stat->start_time;
                changed = true;
            }
            meta.inode = entry.inode;
            if (meta.looks < kYoung) ++meta.looks;
            if (info.name != stat->name) {
                info.name = std::move(stat->name);
                changed = true;
            }
            changed |= fill_unknown(info, meta, path);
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
    struct Entry {
        std::uint32_t pid;
        std::uint64_t inode;  // of /proc/<pid>: a new process under an old pid gets another
    };
    struct Meta {
        std::uint64_t start_time = 0;  // tells a reused pid from the process that had it before
        std::uint64_t inode = 0;
        std::uint32_t looks = 0;  // how often the name was read
        bool cmd_known = false;
    };

    // Reads the command line and working directory while they are unknown; true when one was found.
    template <class Path>
    bool fill_unknown(ProcessInfo& info, Meta& meta, Path& path) {
        bool found = false;
        if (!meta.cmd_known) {
            if (auto raw = read_at(proc_.get(), path("/cmdline"))) {
                info.cmd = split_cmdline(*raw);
                // Empty in the middle of an exec (the new name is already set, the arguments not
                // yet): read again while the process is young. A kernel thread's stays empty.
                meta.cmd_known = !info.cmd.empty() || meta.looks >= kYoung;
                found = !info.cmd.empty();
            }
        }
        if (!info.cwd) {
            if (auto link = readlink_at(proc_.get(), path("/cwd"))) {
                info.cwd = util::to_utf8_lossy(*link);
                found = true;
            }
        }
        return found;
    }

    // /proc's pid entries, sorted; the directory listing alone, no file of a process is opened.
    std::vector<Entry> list_entries() const {
        std::vector<Entry> entries;
        if (!proc_) return entries;
        int fd = ::dup(proc_.get());
        if (fd < 0) return entries;
        std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
        if (!dir) {
            ::close(fd);
            return entries;
        }
        ::rewinddir(dir.get());
        while (auto* entry = ::readdir(dir.get())) {
            std::string_view name = entry->d_name;
            std::uint32_t pid = 0;
            auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
            if (ec == std::errc() && end == name.data() + name.size()) entries.push_back({pid, entry->d_ino});
        }
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.pid < b.pid; });
        return entries;
    }

    util::UniqueFd proc_;
    std::uint64_t cycle_ = 0;
    std::vector<ProcessInfo> infos_;  // sorted by pid
    std::vector<Meta> metas_;         // parallel to infos_
};

}  // namespace

std::unique_ptr<ProcessTable> make_process_table() { return std::make_unique<LinuxProcessTable>(); }

}  // namespace platform
