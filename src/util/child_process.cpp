#include "util/child_process.hpp"

#include "platform/fd.hpp"
#include "logging.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

extern char** environ;

namespace util {
namespace {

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

// A started child that is reaped exactly once; if nobody waited for it, it is killed and reaped
// so that no zombie and no stray search outlives the work that started it.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (reaped_) return;
        kill();
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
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
        if (r < 0) return Result<int>(Error{std::string("waitpid: ") + std::strerror(errno)});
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
        if (r < 0) return Error{std::string("waitpid: ") + std::strerror(errno)};
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

private:
    pid_t pid_;
    bool reaped_ = false;
};

Error timed_out(const std::string& program, std::chrono::milliseconds limit) {
    logging::warn("mosswell_daemon::child_process", "child program killed after its time limit",
                  {{"program", program}, {"limit_ms", std::to_string(limit.count())}});
    return Error{"timed out after " + std::to_string(limit.count()) + " ms"};
}

Error spawn_error(const char* what, int err) { return Error{std::string(what) + ": " + std::strerror(err)}; }

}  // namespace

Result<int> run_child(const std::string& program, const std::vector<std::string>& args,
                      const std::function<void(std::string_view)>& on_stdout, std::chrono::milliseconds time_limit) {
    // exec would cut an argument at its first NUL and run a different command than asked.
    if (program.find('\0') != std::string::npos) return Error{"program path holds a NUL byte"};
    for (const auto& a : args)
        if (a.find('\0') != std::string::npos) return Error{"argument holds a NUL byte"};

    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(program);
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(owned.size() + 1);
    for (auto& s : owned) argv.push_back(s.data());
    argv.push_back(nullptr);

    int fds[2];
    if (int err = platform::open_pipe(fds); err != 0) return spawn_error("pipe", err);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);

    FileActions actions;
    if (!actions.ok()) return Error{"posix_spawn_file_actions_init failed"};
    int rc = ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Sockets and files of the daemon opened without close-on-exec stay out of the child.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
#endif
    if (rc != 0) return spawn_error("posix_spawn_file_actions", rc);

    SpawnAttr attr;
    if (!attr.ok()) return Error{"posix_spawnattr_init failed"};
    // Pool threads run with signals blocked and the daemon may ignore SIGPIPE; the child gets
    // the ordinary defaults.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    rc = ::posix_spawnattr_setflags(attr.get(), flags);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &empty);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(attr.get(), 0);
    if (rc != 0) return spawn_error("posix_spawnattr", rc);

    pid_t pid = -1;
    rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
    if (rc != 0) return spawn_error("posix_spawn", rc);
    Child child(pid);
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

}  // namespace util
