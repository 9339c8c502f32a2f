#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/fd.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace platform {

using util::Error;
using util::os_error;
using util::Result;
using util::Status;
using util::success;
using util::UniqueFd;

namespace {

// argv for exec, built before the fork: the child may not allocate.
struct Argv {
    std::vector<std::string> strings;
    std::vector<char*> pointers;
};

Result<Argv> make_argv(const std::string& program, const std::vector<std::string>& args) {
    // exec takes C strings: a NUL byte would cut the text there and run a different command
    // (resuming another session, say) than the one asked for.
    auto holds_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    bool cut = holds_nul(program);
    for (const auto& a : args) cut = cut || holds_nul(a);
    if (cut) return os_error(EINVAL, "execv " + program.substr(0, program.find('\0')) + " (an argument holds a NUL byte)");
    Argv argv;
    argv.strings.reserve(args.size() + 1);
    argv.strings.push_back(program);
    argv.strings.insert(argv.strings.end(), args.begin(), args.end());
    for (auto& s : argv.strings) argv.pointers.push_back(s.data());
    argv.pointers.push_back(nullptr);
    return argv;
}

// For the child's standard descriptors: as the daemon has it, or the null device.
constexpr int kKeep = -1, kNull = -2;

// What the child is given.
struct Launch {
    const char* path = nullptr;
    char* const* argv = nullptr;
    const char* cwd = nullptr;    // only for forked children
    char* const* envp = nullptr;  // only for forked children; the daemon's when null
    int stdin_fd = kKeep, stdout_fd = kKeep, stderr_fd = kKeep;
    bool own_group = false;  // leads a process group of its own, so that it is killed with what it started
    bool detached = false;   // adopted by init instead of being the daemon's child
};

class FileActions {
public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_{};
    bool ok_ = false;
};

class SpawnAttr {
public:
    SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttr() {
        if (ok_) ::posix_spawnattr_destroy(&attr_);
    }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

int add_descriptor(posix_spawn_file_actions_t* actions, int from, int to) {
    if (from == kKeep) return 0;
    if (from == kNull) return ::posix_spawn_file_actions_addopen(actions, to, "/dev/null", to == 0 ? O_RDONLY : O_WRONLY, 0);
    return ::posix_spawn_file_actions_adddup2(actions, from, to);
}

// A child the daemon waits for, started without copying the daemon's memory: posix_spawn
// executes the program before it returns and reports a failure to.
Result<pid_t> spawn_waited(const Launch& l) {
    FileActions actions;
    SpawnAttr attr;
    if (!actions.ok()) return os_error(ENOMEM, "posix_spawn_file_actions_init");
    if (!attr.ok()) return os_error(ENOMEM, "posix_spawnattr_init");
    // Each step named, so that a failure says which one it was.
    const char* step = "posix_spawn_file_actions for standard input";
    int rc = add_descriptor(actions.get(), l.stdin_fd, 0);
    if (rc == 0) step = "posix_spawn_file_actions for standard output", rc = add_descriptor(actions.get(), l.stdout_fd, 1);
    if (rc == 0) step = "posix_spawn_file_actions for standard error", rc = add_descriptor(actions.get(), l.stderr_fd, 2);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | (l.own_group ? POSIX_SPAWN_SETPGROUP : 0);
    if (rc == 0) step = "posix_spawn_file_actions closing inherited descriptors",
                 rc = spawn_closes_inherited(actions.get(), &flags);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (rc == 0) step = "posix_spawnattr_setflags", rc = ::posix_spawnattr_setflags(attr.get(), flags);
    if (rc == 0) step = "posix_spawnattr_setsigmask", rc = ::posix_spawnattr_setsigmask(attr.get(), &none);
    if (rc == 0) step = "posix_spawnattr_setsigdefault", rc = ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
    if (rc == 0) step = "posix_spawnattr_setpgroup", rc = ::posix_spawnattr_setpgroup(attr.get(), 0);
    pid_t pid = -1;
    std::string spawning;
    if (rc == 0) {
        spawning = std::string("posix_spawn ") + l.path;
        step = spawning.c_str();
        rc = ::posix_spawn(&pid, l.path, actions.get(), attr.get(), l.argv, environ);
    }
    if (rc != 0) return os_error(rc, step);
    return pid;
}

// The step of a detached start that failed, reported through the pipe with its errno.
enum class ChildStep : int { Fork, Setpgid, Chdir, Stdio, Execv };

struct ChildReport {
    int step;
    int err;
};

// Only async-signal-safe calls from here on: the daemon is multi-threaded.
[[noreturn]] void fail_child(int report_fd, ChildStep step, int err) {
    ChildReport report{static_cast<int>(step), err};
    ssize_t ignored = ::write(report_fd, &report, sizeof report);
    (void)ignored;
    ::_exit(127);
}

std::string describe_step(int step, const Launch& l) {
    switch (static_cast<ChildStep>(step)) {
        case ChildStep::Fork: return "fork";
        case ChildStep::Setpgid: return "setpgid";
        case ChildStep::Chdir: return std::string("chdir ") + (l.cwd ? l.cwd : "");
        case ChildStep::Stdio: return "dup2 of a standard descriptor";
        case ChildStep::Execv: return std::string("execv ") + l.path;
    }
    return "starting " + std::string(l.path);
}

bool place(int from, int to) {
    if (from == kKeep) return true;
    if (from == kNull) {
        int fd = ::open("/dev/null", to == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0) return false;
        bool ok = fd == to || (::dup2(fd, to) >= 0 && ::close(fd) == 0);
        return ok;
    }
    // dup2 onto itself would keep close-on-exec.
    if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
    return ::dup2(from, to) >= 0;
}

[[noreturn]] void exec_child(const Launch& l, int report, int max_fd) {
    // Pool threads run with signals blocked and the daemon may ignore SIGPIPE; the child gets
    // the ordinary defaults.
    sigset_t none;
    sigemptyset(&none);  // a macro on macOS
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (l.own_group && ::setpgid(0, 0) != 0) fail_child(report, ChildStep::Setpgid, errno);
    if (l.cwd && ::chdir(l.cwd) != 0) fail_child(report, ChildStep::Chdir, errno);
    if (!place(l.stdin_fd, STDIN_FILENO) || !place(l.stdout_fd, STDOUT_FILENO) || !place(l.stderr_fd, STDERR_FILENO))
        fail_child(report, ChildStep::Stdio, errno);
    // Sockets and files the daemon opened without close-on-exec (listening and client sockets
    // among them) must not live on in a program that may run for hours.
    close_inherited(report, max_fd);
    if (l.envp)
        ::execve(l.path, l.argv, l.envp);
    else
        ::execv(l.path, l.argv);
    fail_child(report, ChildStep::Execv, errno);
}

void reap(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
}

// A forked child and the read end of its report pipe. The pipe closes on a successful exec; the
// failed step and its errno arrive otherwise.
struct Forked {
    pid_t pid;
    UniqueFd report;
};

// The start every forked child shares: a close-on-exec report pipe, then the fork. The child runs
// `child_side(report_fd, max_fd)`, which never returns.
template <class ChildSide>
Result<Forked> fork_reporting(ChildSide child_side) {
    int fds[2];
    if (int err = open_pipe(fds); err != 0) return os_error(err, "pipe");
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    long open_max = ::sysconf(_SC_OPEN_MAX);
    const int max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

    pid_t pid = ::fork();
    if (pid < 0) return os_error(errno, "fork");
    if (pid == 0) {
        child_side(write_end.get(), max_fd);
        ::_exit(127);
    }
    return Forked{pid, std::move(read_end)};  // the daemon's write end closes here
}

// The step that failed in the child, if one did; waits until the report pipe closes.
std::optional<ChildReport> read_report(const UniqueFd& report) {
    ChildReport report_in{};
    ssize_t n;
    while ((n = ::read(report.get(), &report_in, sizeof report_in)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof report_in)) return report_in;
    return std::nullopt;
}

// A detached child is started by a short-lived middle process, reaped here at once.
Status spawn_detached_child(const Launch& l) {
    auto middle = fork_reporting([&l](int report, int max_fd) {
        pid_t child = ::fork();
        if (child < 0) fail_child(report, ChildStep::Fork, errno);
        if (child > 0) ::_exit(0);
        exec_child(l, report, max_fd);
    });
    if (!middle) return middle.error();
    reap(middle->pid);
    if (auto failed = read_report(middle->report)) return os_error(failed->err, describe_step(failed->step, l));
    return success();
}

// A child with its own working directory that the caller reaps: forked (posix_spawn has no
// portable change of directory), then executed; returns once it has executed or failed to.
Result<pid_t> spawn_forked_child(const Launch& l) {
    auto child = fork_reporting([&l](int report, int max_fd) { exec_child(l, report, max_fd); });
    if (!child) return child.error();
    if (auto failed = read_report(child->report)) {
        reap(child->pid);
        return os_error(failed->err, describe_step(failed->step, l));
    }
    return child->pid;
}

// Starts the child and returns once it has executed the program or failed to; the pid of a
// waited-for child, 0 for a detached one.
Result<pid_t> start(const Launch& l) {
    if (!l.detached) return spawn_waited(l);
    auto started = spawn_detached_child(l);
    if (!started) return started.error();
    return 0;
}

// A started child that is reaped exactly once; if nobody waited for it, it is killed and reaped
// so that no zombie and no stray search outlives the work that started it.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (reaped_) return;
        kill();
        reap(pid_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The child leads its own process group: what it started itself (a shell's children) goes too.
    void kill() {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }

    // Like wait() once the child has ended; nothing while it runs.
    std::optional<Result<int>> try_wait() {
        int st = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &st, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == 0) return std::nullopt;
        reaped_ = true;
        if (r < 0) return Result<int>(os_error(errno, "waitpid"));
        return Result<int>(WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    }

    // The exit status, -1 for a signal; an error when the status cannot be had.
    Result<int> wait() {
        int st = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &st, 0);
        } while (r < 0 && errno == EINTR);
        reaped_ = true;
        if (r < 0) return os_error(errno, "waitpid");
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

private:
    pid_t pid_;
    bool reaped_ = false;
};

// The caller decides whether to log it: it knows what the program was for.
Error timed_out(const std::string& program, std::chrono::milliseconds limit) {
    return Error{"killed after its time limit of " + std::to_string(limit.count()) + " ms", ETIMEDOUT, program};
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The first executable file named program in a colon-separated list of folders.
Result<std::string> search_path(std::string_view path, const std::string& program) {
    int err = ENOENT;
    for (;;) {
        auto colon = path.find(':');
        std::string dir(path.substr(0, colon));
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (is_executable_file(candidate)) return candidate;
        if (::access(candidate.c_str(), F_OK) == 0) err = EACCES;
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
    return os_error(err, "look up " + program + " on the search path");
}

}  // namespace

Result<int> run_child(const std::string& program, const std::vector<std::string>& args,
                      const std::function<void(std::string_view)>& on_stdout, std::chrono::milliseconds time_limit) {
    auto argv = make_argv(program, args);
    if (!argv) return argv.error();
    int fds[2];
    if (int err = open_pipe(fds); err != 0) return os_error(err, "pipe");
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);

    Launch launch;
    launch.path = program.c_str();
    launch.argv = argv->pointers.data();
    launch.stdin_fd = kNull;
    launch.stdout_fd = write_end.get();
    launch.stderr_fd = kNull;
    launch.own_group = true;
    auto pid = start(launch);
    if (!pid) return pid.error();
    Child child(*pid);
    write_end.reset();  // the child's copy is the only writer now, so its exit ends the read

    using clock = std::chrono::steady_clock;
    const bool limited = time_limit != kNoTimeLimit;
    const auto deadline = limited ? clock::now() + time_limit : clock::time_point::max();
    char buf[65536];
    for (;;) {
        if (limited) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
            pollfd p{read_end.get(), POLLIN, 0};
            int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000))) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0 && clock::now() < deadline) continue;
            if (ready == 0) {
                child.kill();
                (void)child.wait();
                return timed_out(program, time_limit);
            }
        }
        ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n > 0) {
            on_stdout(std::string_view(buf, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    read_end.reset();  // a child still writing gets EPIPE instead of blocking the wait
    if (limited) {
        // Output closed, yet the child may still not end.
        for (;;) {
            if (auto st = child.try_wait()) return *st;
            if (clock::now() >= deadline) {
                child.kill();
                (void)child.wait();
                return timed_out(program, time_limit);
            }
            ::usleep(5000);
        }
    }
    return child.wait();
}

Result<ChildOutput> run_child(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds time_limit) {
    ChildOutput out;
    auto status =
        run_child(program, args, [&](std::string_view piece) { out.stdout_text.append(piece); }, time_limit);
    if (!status) return status.error();
    out.exit_status = *status;
    return out;
}

Result<std::string> resolve_program(const std::string& program) {
    if (program.empty()) return os_error(ENOENT, "look up a program with no name");
    if (program.find('/') != std::string::npos) return program;
    const char* env = std::getenv("PATH");
    return search_path(env ? env : "/usr/bin:/bin", program);
}

Result<std::string> resolve_system_program(const std::string& program) {
    auto found = resolve_program(program);
    if (found || program.empty() || program.find('/') != std::string::npos) return found;
    std::string system_path(::confstr(_CS_PATH, nullptr, 0), '\0');
    if (system_path.empty()) return found;
    ::confstr(_CS_PATH, system_path.data(), system_path.size());
    system_path.pop_back();  // the terminating NUL
    auto in_system = search_path(system_path, program);
    return in_system ? in_system : found;
}

namespace {

// Everything a forked child is given, prepared before the fork: the child may not allocate.
// `path`, `argv`, `envp` and `input_file` own what `launch` points to.
Status prepare_launch(const SpawnRequest& request, std::string& path, const Argv& argv, Launch& launch, Argv& envp,
                      UniqueFd& input_file) {
    if (request.cwd && request.cwd->find('\0') != std::string::npos)
        return os_error(EINVAL, "chdir (the folder's name holds a NUL byte)");
    auto resolved = resolve_program(request.program);
    if (!resolved) return resolved.error();
    path = std::move(*resolved);

    launch.path = path.c_str();
    launch.argv = argv.pointers.data();
    launch.cwd = request.cwd ? request.cwd->c_str() : nullptr;
    // The environment is built before the fork: the child may not allocate.
    if (!request.env.empty()) {
        for (const auto& [name, value] : request.env)
            if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
                value.find('\0') != std::string::npos)
                return os_error(EINVAL, "setenv (a variable's name or value is not allowed)");
        for (char** e = environ; e && *e; ++e) {
            std::string_view entry(*e);
            auto replaced = std::any_of(request.env.begin(), request.env.end(), [&](const auto& kv) {
                return entry.size() > kv.first.size() && entry.starts_with(kv.first) && entry[kv.first.size()] == '=';
            });
            if (!replaced) envp.strings.emplace_back(entry);
        }
        for (const auto& [name, value] : request.env) envp.strings.push_back(name + "=" + value);
        for (auto& e : envp.strings) envp.pointers.push_back(e.data());
        envp.pointers.push_back(nullptr);
        launch.envp = envp.pointers.data();
    }
    launch.stdout_fd = request.discard_output ? kNull : kKeep;
    launch.stderr_fd = request.discard_output ? kNull : kKeep;
    // The text is in a file nobody else can open (unlinked at once), read from its start.
    if (request.input) {
        if (request.input->empty()) {
            launch.stdin_fd = kNull;
        } else {
            const char* tmp = std::getenv("TMPDIR");
            std::string name = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/mosswell-input-XXXXXX";
            input_file = UniqueFd(::mkstemp(name.data()));
            if (!input_file) return os_error(errno, "mkstemp " + name);
            ::unlink(name.c_str());
            if (::fcntl(input_file.get(), F_SETFD, FD_CLOEXEC) != 0) return os_error(errno, "fcntl " + name);
            std::string_view rest = *request.input;
            while (!rest.empty()) {
                ssize_t n = ::write(input_file.get(), rest.data(), rest.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return os_error(n < 0 ? errno : EIO, "write " + name);
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            if (::lseek(input_file.get(), 0, SEEK_SET) != 0) return os_error(errno, "lseek " + name);
            launch.stdin_fd = input_file.get();
        }
    }
    return success();
}

}  // namespace

Result<pid_t> spawn_owned(const SpawnRequest& request) {
    auto argv = make_argv(request.program, request.args);
    if (!argv) return argv.error();
    std::string path;
    Launch launch;
    Argv envp;
    UniqueFd input_file;
    if (auto prepared = prepare_launch(request, path, *argv, launch, envp, input_file); !prepared)
        return prepared.error();
    return spawn_forked_child(launch);
}

Status spawn_detached(const SpawnRequest& request) {
    auto argv = make_argv(request.program, request.args);
    if (!argv) return argv.error();
    std::string path;
    Launch launch;
    Argv envp;
    UniqueFd input_file;
    if (auto prepared = prepare_launch(request, path, *argv, launch, envp, input_file); !prepared)
        return prepared.error();
    launch.detached = true;
    auto started = start(launch);
    if (!started) return started.error();
    return success();
}

}  // namespace platform
