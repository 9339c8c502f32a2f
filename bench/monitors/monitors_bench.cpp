// CPU time of one process-monitor cycle and of the in-process port map beside lsof alone, and of one repository cycle beside
// `git status` on the same repositories, measured in one run.
//   monitors_bench processes <cycles>
//   monitors_bench repos <cycles> <repo>...
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "git_watcher.hpp"
#include "platform/listening_sockets.hpp"
#include "platform/process_table.hpp"
#include "process_watcher.hpp"
#include "store.hpp"
#include "task_store.hpp"

namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

struct Cpu {
    double self = 0, children = 0;
    static Cpu now() {
        rusage self{}, kids{};
        getrusage(RUSAGE_SELF, &self);
        getrusage(RUSAGE_CHILDREN, &kids);
        return {seconds(self.ru_utime) + seconds(self.ru_stime), seconds(kids.ru_utime) + seconds(kids.ru_stime)};
    }
    Cpu operator-(const Cpu& o) const { return {self - o.self, children - o.children}; }
};

// Runs argv and waits; its CPU shows up in RUSAGE_CHILDREN.
void run_quiet(const std::vector<std::string>& args) {
    std::fflush(nullptr);  // the child must not write our buffered table twice
    pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

void row(const char* what, double ms, double base_ms) {
    if (base_ms > 0)
        std::printf("| %-48s | %10.2f | %6.2fx |\n", what, ms, ms / base_ms);
    else
        std::printf("| %-48s | %10.2f | %7s |\n", what, ms, "");
}

int processes(int cycles) {
    auto table = platform::make_process_table();
    Cpu start = Cpu::now();
    table->refresh();
    Cpu cold = Cpu::now() - start;

    start = Cpu::now();
    std::size_t count = 0;
    for (int i = 0; i < cycles; ++i) count = process_watcher::snapshot(*table).size();
    Cpu cycle = Cpu::now() - start;

    start = Cpu::now();
    for (int i = 0; i < cycles; ++i) run_quiet({"lsof", "-iTCP", "-sTCP:LISTEN", "-n", "-P"});
    Cpu lsof = Cpu::now() - start;

    // The in-process port map: a reader's first read (every process's descriptors), then the
    // steady cycle of a kept reader (the listening sockets over netlink, the known owners checked),
    // then the whole monitor cycle as the daemon runs it.
    std::vector<std::uint32_t> pids;
    for (const auto& p : table->processes()) pids.push_back(p.pid);
    std::sort(pids.begin(), pids.end());
    const int reads = cycles * 50;
    start = Cpu::now();
    for (int i = 0; i < cycles; ++i) (void)platform::make_listening_ports()->read(pids);
    Cpu first_read = Cpu::now() - start;
    auto kept = platform::make_listening_ports();
    (void)kept->read(pids);
    start = Cpu::now();
    for (int i = 0; i < reads; ++i) (void)kept->read(pids);
    Cpu steady = Cpu::now() - start;
    process_watcher::PortMapSchedule schedule;
    (void)process_watcher::snapshot(*table, schedule);
    start = Cpu::now();
    for (int i = 0; i < cycles; ++i) (void)process_watcher::snapshot(*table, schedule);
    Cpu in_process = Cpu::now() - start;

    double lsof_ms = lsof.children * 1000 / cycles;
    double own_ms = cycle.self * 1000 / cycles;
    double total_ms = (cycle.self + cycle.children) * 1000 / cycles;
    std::printf("process cycle: %zu processes, %d cycles, CPU ms per cycle (user+sys)\n\n", count, cycles);
    std::printf("| %-48s | %10s | %7s |\n", "what", "CPU ms", "vs lsof");
    std::printf("|%s|%s|%s|\n", std::string(50, '-').c_str(), std::string(12, '-').c_str(), std::string(9, '-').c_str());
    row("lsof alone (same arguments)", lsof_ms, lsof_ms);
    row("monitor cycle, whole (table + lsof + parse)", total_ms, lsof_ms);
    row("  of which in the daemon (table, parse, build)", own_ms, lsof_ms);
    row("  of which lsof run by the cycle", cycle.children * 1000 / cycles, lsof_ms);
    row("first table refresh (reads every cmdline, cwd)", cold.self * 1000, lsof_ms);
    row("port map in-process, first read (all fds)", first_read.self * 1000 / cycles, lsof_ms);
    row("port map in-process, steady cycle", steady.self * 1000 / reads, lsof_ms);
    row("monitor cycle with it (table + ports + build)", (in_process.self + in_process.children) * 1000 / cycles,
        lsof_ms);
    return 0;
}

int repos(int cycles, const std::vector<std::string>& paths) {
    auto dir = std::filesystem::temp_directory_path() / ("monitors-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto pool = store::Pool::open((dir / "bench.sqlite").string());
    if (!pool || !task_store::init_schema(**pool)) {
        std::fprintf(stderr, "cannot open the store\n");
        return 1;
    }
    for (const auto& p : paths) {
        auto lease = (*pool)->acquire();
        auto stmt = (*lease)->prepare("INSERT OR REPLACE INTO watched_repos (path, added_at) VALUES (?, 'x')");
        stmt->bind(1, p);
        (void)stmt->run();
    }

    std::printf("repository cycle: %zu repositories, %d cycles, CPU ms per cycle (user+sys)\n\n", paths.size(), cycles);
    std::printf("| %-48s | %10s | %7s |\n", "what", "CPU ms", "vs git");
    std::printf("|%s|%s|%s|\n", std::string(50, '-').c_str(), std::string(12, '-').c_str(), std::string(9, '-').c_str());

    Cpu start = Cpu::now();
    for (int i = 0; i < cycles; ++i)
        for (const auto& p : paths)
            run_quiet({"git", "-C", p, "status", "--porcelain=v2", "--branch", "--ignored", "--untracked-files=all"});
    double git_ms = (Cpu::now() - start).children * 1000 / cycles;

    start = Cpu::now();
    std::size_t listed = 0;
    for (int i = 0; i < cycles; ++i) listed = git_watcher::refresh(**pool).size();
    double ours_ms = (Cpu::now() - start).self * 1000 / cycles;

    row("git status --ignored -uall, every repository", git_ms, git_ms);
    row(("monitor cycle (" + std::to_string(listed) + " listed)").c_str(), ours_ms, git_ms);
    for (const auto& p : paths) {
        start = Cpu::now();
        for (int i = 0; i < cycles; ++i) (void)git_watcher::read_repo_state(p);
        double one = (Cpu::now() - start).self * 1000 / cycles;
        start = Cpu::now();
        for (int i = 0; i < cycles; ++i)
            run_quiet({"git", "-C", p, "status", "--porcelain=v2", "--branch", "--ignored", "--untracked-files=all"});
        double peer = (Cpu::now() - start).children * 1000 / cycles;
        row(("  " + std::filesystem::path(p).filename().string()).c_str(), one, peer);
    }
    std::filesystem::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "processes") return processes(std::atoi(argv[2]));
    if (argc >= 4 && std::string(argv[1]) == "repos")
        return repos(std::atoi(argv[2]), std::vector<std::string>(argv + 3, argv + argc));
    std::fprintf(stderr, "usage: %s processes <cycles> | repos <cycles> <repo>...\n", argv[0]);
    return 2;
}
