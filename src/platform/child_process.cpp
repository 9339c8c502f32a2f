#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "platform/child_exit.hpp"
#include "platform/fd.hpp"
#include "util/os_error.hpp"

extern char** environ;

namespace platform {

using util::Error;
using util::os_error;
using util::Result;
using util::Status;
using util::success;
using util::UniqueFd;

namespace {

// C strings for exec, built before the fork: the child may not allocate.
struct CStrings {
    std::vector<std::string> strings;
    std::vector<char*> pointers;

    void seal() {
        pointers.clear();
        for (auto& s : strings) pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
};

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// For the child's standard descriptors: as the daemon has it, the null device, or a descriptor.
constexpr int kKeep = -1, kNull = -2;

// Everything the child is given, prepared before the fork; the strings it points into outlive it.
struct Launch {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;
    int stdin_fd = kKeep, stdout_fd = kKeep, stderr_fd = kKeep;
    bool detach = false;
};

// The step of a start that failed, reported through the pipe with its errno.
enum class ChildStep : int { Fork, Setpgid, Chdir, Stdio, Exec };

struct ChildReport {
    int step;
    int err;
};

std::string describe_step(int step, const Launch& l) {
    switch (static_cast<ChildStep>(step)) {
        case ChildStep::Fork: return "fork";
        case ChildStep::Setpgid: return "setpgid";
        case ChildStep::Chdir: return std::string("chdir ") + (l.cwd ? l.cwd : "");
        case ChildStep::Stdio: return "dup2 of a standard descriptor";
        case ChildStep::Exec: return std::string("execve ") + l.path;
    }
    return std::string("start ") + l.path;
}

// Only async-signal-safe calls from here to the exec: the daemon is multi-threaded.
[[noreturn]] void fail_child(int report_fd, ChildStep step, int err) {
    ChildReport report{static_cast<int>(step), err};
    ssize_t ignored = ::write(report_fd, &report, sizeof report);
    (void)ignored;
    ::_exit(127);
}

// A source below 3 could be overwritten by placing another one first: moved above them.
bool lift(int& fd) {
    if (fd < 0 || fd > 2) return true;
    fd = ::fcntl(fd, F_DUPFD, 3);
    return fd >= 0;
}

bool place(int from, int to) {
    if (from == kKeep) return true;
    if (from == kNull) {
        int fd = ::open("/dev/null", to == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0) return false;
        return fd == to || (::dup2(fd, to) >= 0 && ::close(fd) == 0);
    }
    return ::dup2(from, to) >= 0;  // the copy is not close-on-exec
}

[[noreturn]] void exec_child(Launch l, int report, int max_fd) {
    // Pool threads run with signals blocked and the daemon may ignore SIGPIPE; the child gets
    // the ordinary defaults.
    sigset_t none;
    sigemptyset(&none);  // a macro on macOS
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (!l.detach && ::setpgid(0, 0) != 0) fail_child(report, ChildStep::Setpgid, errno);
    if (l.cwd && ::chdir(l.cwd) != 0) fail_child(report, ChildStep::Chdir, errno);
    if (!lift(l.stdin_fd) || !lift(l.stdout_fd) || !lift(l.stderr_fd) || !place(l.stdin_fd, STDIN_FILENO) ||
        !place(l.stdout_fd, STDOUT_FILENO) || !place(l.stderr_fd, STDERR_FILENO))
        fail_child(report, ChildStep::Stdio, errno);
    // Sockets and files the daemon opened without close-on-exec (listening and client sockets
    // among them) must not live on in a program that may run for hours.
    close_inherited(report, max_fd);
    ::execve(l.path, l.argv, l.envp);
    fail_child(report, ChildStep::Exec, errno);
}

// Reaps `pid`: its exit status, -1 for a signal.
Result<int> reap_pid(pid_t pid) {
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return os_error(errno, "waitpid");
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The step that failed in the child, if one did; waits until the report pipe closes, which it
// does when the program is executed (close-on-exec) or the child is gone.
std::optional<ChildReport> read_report(const UniqueFd& report) {
    ChildReport report_in{};
    ssize_t n;
    while ((n = ::read(report.get(), &report_in, sizeof report_in)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof report_in)) return report_in;
    return std::nullopt;
}

// Forks and executes: the one way a child is started. A detached child is started by a
// short-lived middle process, reaped here at once. Returns the pid of a child that is not
// detached, 0 for one that is, once the program has been executed or failed to.
Result<pid_t> fork_exec(const Launch& l) {
    int fds[2];
    if (int err = open_pipe(fds); err != 0) return os_error(err, "pipe");
    UniqueFd report(fds[0]);
    UniqueFd report_write(fds[1]);
    long open_max = ::sysconf(_SC_OPEN_MAX);
    const int max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

    pid_t pid = ::fork();
    if (pid < 0) return os_error(errno, "fork");
    if (pid == 0) {
        int w = report_write.get();
        if (l.detach) {
            pid_t child = ::fork();
            if (child < 0) fail_child(w, ChildStep::Fork, errno);
            if (child > 0) ::_exit(0);
        }
        exec_child(l, w, max_fd);
    }
    report_write.reset();  // the child's copy is the only writer now
    // Also from this side, so that the group exists before anyone signals it.
    if (!l.detach) ::setpgid(pid, pid);
    auto failed = read_report(report);
    if (l.detach || failed) (void)reap_pid(pid);
    if (failed) return os_error(failed->err, describe_step(failed->step, l));
    return l.detach ? 0 : pid;
}

// The environment given to the child: the daemon's, with the variables asked for set or replaced.
Result<CStrings> child_environment(const std::vector<std::pair<std::string, std::string>>& env) {
    for (const auto& [name, value] : env)
        if (name.empty() || name.find('=') != std::string::npos || holds_nul(name) || holds_nul(value))
            return os_error(EINVAL, "setenv (a variable's name or value is not allowed)");
    CStrings envp;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& kv) {
            return entry.size() > kv.first.size() && entry.starts_with(kv.first) && entry[kv.first.size()] == '=';
        });
        if (!replaced) envp.strings.emplace_back(entry);
    }
    for (const auto& [name, value] : env) envp.strings.push_back(name + "=" + value);
    envp.seal();
    return envp;
}

// The text in a file nobody else can open (unlinked at once), to be read from its start.
Result<UniqueFd> input_file(std::string_view text) {
    const char* tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/mosswell-input-XXXXXX";
    UniqueFd file(::mkstemp(name.data()));
    if (!file) return os_error(errno, "mkstemp " + name);
    ::unlink(name.c_str());
    if (::fcntl(file.get(), F_SETFD, FD_CLOEXEC) != 0) return os_error(errno, "fcntl " + name);
    while (!text.empty()) {
        ssize_t n = ::write(file.get(), text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return os_error(n < 0 ? errno : EIO, "write " + name);
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::lseek(file.get(), 0, SEEK_SET) != 0) return os_error(errno, "lseek " + name);
    return file;
}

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

Result<Child> Child::start(const ChildOptions& options) {
    if (options.argv.empty()) return os_error(EINVAL, "execve (no program given)");
    // exec takes C strings: a NUL byte would cut the text there and run a different command
    // (resuming another session, say) than the one asked for.
    const std::string& program = options.argv.front();
    if (std::any_of(options.argv.begin(), options.argv.end(), [](const auto& a) { return holds_nul(a); }))
        return os_error(EINVAL, "execve " + program.substr(0, program.find('\0')) + " (an argument holds a NUL byte)");
    if (options.cwd && holds_nul(*options.cwd)) return os_error(EINVAL, "chdir (the folder's name holds a NUL byte)");
    auto path = resolve_program(program);
    if (!path) return path.error();
    CStrings argv{options.argv, {}};
    argv.seal();
    auto envp = child_environment(options.env);
    if (!envp) return envp.error();

    Launch launch;
    launch.path = path->c_str();
    launch.argv = argv.pointers.data();
    launch.envp = envp->pointers.data();
    launch.cwd = options.cwd ? options.cwd->c_str() : nullptr;
    launch.detach = options.detach;

    UniqueFd input, input_write;
    if (options.input_pipe) {
        int fds[2];
        if (int err = open_pipe(fds); err != 0) return os_error(err, "pipe");
        input = UniqueFd(fds[0]);
        input_write = UniqueFd(fds[1]);
        launch.stdin_fd = input.get();
    } else if (options.input && options.input->empty()) {
        launch.stdin_fd = kNull;
    } else if (options.input) {
        auto file = input_file(*options.input);
        if (!file) return file.error();
        input = std::move(*file);
        launch.stdin_fd = input.get();
    }

    UniqueFd output_read, output_write;
    using Output = ChildOptions::Output;
    if (options.output == Output::Capture) {
        if (options.detach) return os_error(EINVAL, "capture the output of a detached child");
        int fds[2];
        if (int err = open_pipe(fds); err != 0) return os_error(err, "pipe");
        output_read = UniqueFd(fds[0]);
        output_write = UniqueFd(fds[1]);
        // Read in a loop that also watches for the child's end: never blocks on an empty pipe.
        int flags = ::fcntl(output_read.get(), F_GETFL);
        if (flags < 0 || ::fcntl(output_read.get(), F_SETFL, flags | O_NONBLOCK) != 0) return os_error(errno, "fcntl");
        launch.stdout_fd = output_write.get();
    } else if (options.output == Output::Discard) {
        launch.stdout_fd = kNull;
    }
    if (options.output == Output::Capture && options.error_to_output)
        launch.stderr_fd = output_write.get();
    else if (options.output != Output::Inherit)
        launch.stderr_fd = kNull;

    auto pid = fork_exec(launch);
    if (!pid) return pid.error();
    if (options.detach) return Child(-1, std::string(), UniqueFd(), 0);
    // Its copy is the only writer now, so that its exit (and its children's) ends the output.
    output_write.reset();
    input.reset();
    auto exit_watch = watch_child_exit(*pid);
    Child child(*pid, program, std::move(output_read), options.output_limit);
    child.input_ = std::move(input_write);
    if (!exit_watch) return exit_watch.error();  // the child is killed and reaped on the way out
    child.exit_watch_ = std::move(*exit_watch);
    return child;
}

Child::Child(pid_t pid, std::string program, UniqueFd output, std::size_t output_limit)
    : pid_(pid), program_(std::move(program)), output_(std::move(output)), output_limit_(output_limit) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      program_(std::move(other.program_)),
      exit_watch_(std::move(other.exit_watch_)),
      output_(std::move(other.output_)),
      input_(std::move(other.input_)),
      output_limit_(other.output_limit_) {}

Child::~Child() {
    if (pid_ <= 0) return;
    // Nobody waited for it: no zombie and no stray search outlives the work that started it.
    kill();
    (void)reap();
}

void Child::kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);  // what it started itself (a shell's children) goes too
    ::kill(pid_, SIGKILL);
}

pid_t Child::release() {
    exit_watch_.reset();
    output_.reset();
    input_.reset();
    return std::exchange(pid_, -1);
}

Result<int> Child::reap() {
    output_.reset();  // a child still writing gets EPIPE instead of blocking its exit
    auto status = reap_pid(std::exchange(pid_, -1));
    exit_watch_.reset();
    return status;
}

Result<ChildOutput> Child::wait(std::chrono::milliseconds time_limit,
                                const std::function<void(std::string_view)>& on_output) {
    if (pid_ <= 0) return os_error(ECHILD, "wait for a child");
    ChildOutput out;
    char buf[65536];
    // Reads what the pipe holds now; false once it is closed and empty.
    auto read_output = [&] {
        for (;;) {
            ssize_t n = ::read(output_.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n <= 0) return false;
            std::string_view piece(buf, static_cast<std::size_t>(n));
            if (on_output) {
                on_output(piece);
                continue;
            }
            std::size_t room = output_limit_ - std::min(output_limit_, out.stdout_text.size());
            if (piece.size() > room) out.output_cut = true;
            out.stdout_text.append(piece.substr(0, room));
        }
    };

    using clock = std::chrono::steady_clock;
    const bool limited = time_limit != kNoTimeLimit;
    const auto deadline = limited ? clock::now() + time_limit : clock::time_point::max();
    for (;;) {
        pollfd fds[2] = {{exit_watch_.get(), POLLIN, 0}, {output_.get(), POLLIN, 0}};
        int timeout = -1;
        if (limited) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
        }
        int ready = ::poll(fds, output_ ? 2 : 1, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            int err = errno;
            kill();
            (void)reap();
            return os_error(err, "poll");
        }
        if (ready == 0) {
            if (clock::now() < deadline) continue;
            kill();
            (void)reap();
            return timed_out(program_, time_limit);
        }
        if (output_ && fds[1].revents != 0 && !read_output()) output_.reset();
        if (fds[0].revents != 0) break;
    }
    // Ended: what it wrote before is in the pipe. What its own children write later is not
    // waited for.
    if (output_) read_output();
    auto status = reap();
    if (!status) return status.error();
    out.exit_status = *status;
    return out;
}

Result<int> run_child(const std::string& program, const std::vector<std::string>& args,
                      const std::function<void(std::string_view)>& on_stdout, std::chrono::milliseconds time_limit) {
    ChildOptions options;
    options.argv.reserve(args.size() + 1);
    options.argv.push_back(program);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.input = "";
    options.output = ChildOptions::Output::Capture;
    auto child = Child::start(options);
    if (!child) return child.error();
    auto out = child->wait(time_limit, on_stdout);
    if (!out) return out.error();
    return out->exit_status;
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

ChildOptions options_for(const SpawnRequest& request, bool detach) {
    ChildOptions options;
    options.argv.reserve(request.args.size() + 1);
    options.argv.push_back(request.program);
    options.argv.insert(options.argv.end(), request.args.begin(), request.args.end());
    options.env = request.env;
    options.cwd = request.cwd;
    options.input = request.input;
    options.output = request.discard_output ? ChildOptions::Output::Discard : ChildOptions::Output::Inherit;
    options.detach = detach;
    return options;
}

}  // namespace

Result<pid_t> spawn_owned(const SpawnRequest& request) {
    auto child = Child::start(options_for(request, false));
    if (!child) return child.error();
    return child->release();
}

Status spawn_detached(const SpawnRequest& request) {
    auto child = Child::start(options_for(request, true));
    if (!child) return child.error();
    return success();
}

}  // namespace platform
