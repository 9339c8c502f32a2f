// Times the session readers against the raw limit: reading the same 60 log tails with plain
// reads. Run with HOME pointing at the tree bench/sessions/generate.py built.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "session_reader/mod.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::string> logs(const fs::path& home) {
    std::vector<std::string> out;
    for (const auto& root : {home / ".claude/projects", home / ".codex/sessions"})
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.path().extension() == ".jsonl") out.push_back(e.path().string());
    return out;
}

std::size_t read_tails(const std::vector<std::string>& paths) {
    std::vector<char> buf(524288);
    std::size_t total = 0;
    for (const auto& p : paths) {
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        ::fstat(fd, &st);
        off_t off = st.st_size > 524288 ? st.st_size - 524288 : 0;
        ssize_t n;
        while ((n = ::pread(fd, buf.data(), buf.size(), off)) > 0) {
            total += static_cast<std::size_t>(n);
            off += n;
        }
        ::close(fd);
    }
    return total;
}

double median_ms(int runs, const std::function<void()>& setup, const std::function<void()>& work) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        setup();
        auto start = Clock::now();
        work();
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Appends one message line to every log, so that each one changed.
void touch_all(const std::vector<std::string>& paths, int round) {
    for (const auto& p : paths) {
        std::ofstream out(p, std::ios::app | std::ios::binary);
        if (p.find("/.codex/") != std::string::npos)
            out << R"({"type":"event_msg","payload":{"message":"round )" << round << "\"}}\n";
        else
            out << R"({"type":"user","message":{"content":"round )" << round << "\"}}\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* home = std::getenv("HOME");
    if (!home) return 1;
    int runs = argc > 1 ? std::atoi(argv[1]) : 9;
    auto paths = logs(home);
    std::size_t sessions = 0;
    session_reader::Caches warm;
    sessions = session_reader::read_all(&warm).size();
    read_tails(paths);  // page cache warm for both sides

    int round = 0;
    double raw = median_ms(runs, [] {}, [&] { read_tails(paths); });
    double changed = median_ms(
        runs, [&] { touch_all(paths, ++round); }, [&] { session_reader::read_all(&warm); });
    double raw_after = median_ms(runs, [] {}, [&] { read_tails(paths); });
    double idle = median_ms(runs, [] {}, [&] { session_reader::read_all(&warm); });
    double uncached = median_ms(runs, [] {}, [&] { session_reader::read_all(nullptr); });
    raw = std::min(raw, raw_after);

    std::printf("logs: %zu, sessions listed: %zu, runs: %d (median)\n\n", paths.size(), sessions, runs);
    std::printf("| %-44s | %10s | %8s |\n", "measure", "ms", "vs raw");
    std::printf("|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(12, '-').c_str(),
                std::string(10, '-').c_str());
    auto row = [&](const char* name, double ms) { std::printf("| %-44s | %10.2f | %7.2fx |\n", name, ms, ms / raw); };
    row("raw limit: read the 60 tails (512 KiB each)", raw);
    row("cycle, all 60 logs changed (cache warm)", changed);
    row("cycle, nothing changed (cache warm)", idle);
    row("cycle without cache (every file re-read)", uncached);
    return 0;
}
