// Times the session readers against the raw limit: reading the same 60 log tails with plain
// reads. Run with HOME pointing at the tree bench/sessions/generate.py built.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "session_reader/mod.hpp"

namespace fs = std::filesystem;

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

// CPU time of this thread: on a shared, busy machine wall time mostly measures the neighbours.
double cpu_ms() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class F>
double timed(F&& work) {
    double start = cpu_ms();
    work();
    return cpu_ms() - start;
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

    // Interleaved rounds, so that every measure sees the same machine load.
    std::vector<double> raw_t, changed_t, idle_t, uncached_t;
    for (int round = 0; round < runs; ++round) {
        raw_t.push_back(timed([&] { read_tails(paths); }));
        touch_all(paths, round);
        changed_t.push_back(timed([&] { session_reader::read_all(&warm); }));
        idle_t.push_back(timed([&] { session_reader::read_all(&warm); }));
        uncached_t.push_back(timed([&] { session_reader::read_all(nullptr); }));
    }
    double raw = median(raw_t), changed = median(changed_t), idle = median(idle_t), uncached = median(uncached_t);

    std::printf("logs: %zu, sessions listed: %zu, rounds: %d (median CPU time)\n\n", paths.size(), sessions, runs);
    std::printf("| %-44s | %10s | %8s |\n", "measure", "CPU ms", "vs raw");
    std::printf("|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(12, '-').c_str(),
                std::string(10, '-').c_str());
    auto row = [&](const char* name, double ms) { std::printf("| %-44s | %10.2f | %7.2fx |\n", name, ms, ms / raw); };
    row("raw limit: read the 60 tails (512 KiB each)", raw);
    row("cycle, all 60 logs changed (cache warm)", changed);
    row("cycle, nothing changed (cache warm)", idle);
    row("cycle without cache (every file re-read)", uncached);
    return 0;
}
