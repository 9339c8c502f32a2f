#include "platform/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/fd.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace platform {
namespace {

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

util::Result<std::pair<util::UniqueFd, util::UniqueFd>> make_pipe() {
    int fds[2];
    if (int err = open_pipe(fds); err != 0) return util::Error{util::os_error_text(err)};
    return std::pair{util::UniqueFd(fds[0]), util::UniqueFd(fds[1])};
}

// Only async-signal-safe calls from here on: the daemon is multi-threaded.
[[noreturn]] void fail_child(int report_fd, int err) {
    ssize_t ignored = ::write(report_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// The first executable file named program in a colon-separated list of folders.
util::Result<std::string> search_path(std::string_view path, const std::string& program) {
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
    return util::Error{util::os_error_text(err)};
}

}  // namespace

util::Result<std::string> resolve_program(const std::string& program) {
    if (program.empty()) return util::Error{util::os_error_text(ENOENT)};
    if (program.find('/') != std::string::npos) return program;
    const char* env = std::getenv("PATH");
    return search_path(env ? env : "/usr/bin:/bin", program);
}

util::Result<std::string> resolve_system_program(const std::string& program) {
    auto found = resolve_program(program);
    if (found || program.empty() || program.find('/') != std::string::npos) return found;
    std::string system_path(::confstr(_CS_PATH, nullptr, 0), '\0');
    if (system_path.empty()) return found;
    ::confstr(_CS_PATH, system_path.data(), system_path.size());
    system_path.pop_back();  // the terminating NUL
    auto in_system = search_path(system_path, program);
    return in_system ? in_system : found;
}

util::Status spawn_detached(const SpawnRequest& request) {
    // exec takes C strings: a NUL byte would cut the text there and start a different command
    // (resuming another session, say) than the one asked for.
    auto holds_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    bool cut = holds_nul(request.program) || (request.cwd && holds_nul(*request.cwd));
    for (const auto& a : request.args) cut = cut || holds_nul(a);
    if (cut) return util::Error{util::os_error_text(EINVAL)};

    auto path = resolve_program(request.program);
    if (!path) return path.error();

    // Everything the child needs is prepared here: it may not allocate after the fork.
    std::vector<std::string> strings;
    strings.reserve(request.args.size() + 1);
    strings.push_back(request.program);
    for (const auto& a : request.args) strings.push_back(a);
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    util::UniqueFd null_fd;
    if (request.discard_output) {
        null_fd = util::UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null_fd.valid()) return util::Error{util::os_error_text(errno)};
    }
    auto pipe = make_pipe();
    if (!pipe) return pipe.error();
    auto& [read_end, write_end] = *pipe;
    const char* cwd = request.cwd ? request.cwd->c_str() : nullptr;
    const char* exe = path->c_str();
    const int report = write_end.get();
    const int devnull = null_fd.get();
    long open_max = ::sysconf(_SC_OPEN_MAX);
    const int max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

    pid_t middle = ::fork();
    if (middle < 0) return util::Error{util::os_error_text(errno)};
    if (middle == 0) {
        pid_t child = ::fork();
        if (child < 0) fail_child(report, errno);
        if (child > 0) ::_exit(0);
        sigset_t none;
        sigemptyset(&none);  // a macro on macOS
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (cwd && ::chdir(cwd) != 0) fail_child(report, errno);
        if (devnull >= 0 && (::dup2(devnull, STDOUT_FILENO) < 0 || ::dup2(devnull, STDERR_FILENO) < 0))
            fail_child(report, errno);
        // Sockets and files the daemon opened without close-on-exec (listening and client
        // sockets among them) must not live on in a program that may run for hours.
        close_inherited(report, max_fd);
        ::execv(exe, argv.data());
        fail_child(report, errno);
    }

    write_end.reset();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // The report pipe closes on a successful exec; an error number arrives otherwise.
    int err = 0;
    ssize_t n;
    while ((n = ::read(read_end.get(), &err, sizeof err)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof err)) return util::Error{util::os_error_text(err)};
    return util::success();
}

}  // namespace platform
