// Uses every part of the platform layer, so that linking it for macOS shows each symbol exists.
// Built by scripts/check-macos.sh only; it prints what the system told it.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/child_process.hpp"
#include "platform/config_dir.hpp"
#include "platform/executable.hpp"
#include "platform/fd.hpp"
#include "platform/listening_sockets.hpp"
#include "platform/file_time.hpp"
#include "platform/memory.hpp"
#include "platform/open_files.hpp"
#include "platform/proc_args.hpp"
#include "platform/process_table.hpp"
#include "platform/repo_watch.hpp"

// The printed lines are for reading only. The exit status depends on the last check alone, so a
// failed lookup prints a substitute or is skipped and the remaining calls still run.
int main(int, char** argv) {
    std::printf("open files: %llu\n", static_cast<unsigned long long>(platform::raise_open_file_limit()));
    auto table = platform::make_process_table();
    // The table is refreshed before its processes are listed.
    table->refresh();
    for (const auto& p : table->processes())
        std::printf("%u %s %zu args cwd=%s\n", p.pid, p.name.c_str(), p.cmd.size(), p.cwd ? p.cwd->c_str() : "-");

    if (auto ports = platform::make_listening_ports()->read({}))
        for (const auto& d : *ports) std::printf("pid %u fd %d listens on %u\n", d.pid, d.fd, d.port);
    auto digest = platform::listening_sockets_digest();
    std::printf("listening digest: %llx\n", static_cast<unsigned long long>(digest.value_or(0)));

    auto exe = platform::current_executable();
    auto config = platform::config_dir();
    // exe and config outlive the call, and the temporary behind osascript_path() lasts until the
    // full expression ends, so the pointers stay valid while printing.
    std::printf("exe=%s config=%s osascript=%s\n", exe ? exe->c_str() : "-", config ? config->c_str() : "-",
                platform::osascript_path().c_str());
    struct stat st {};
    if (::stat(argv[0], &st) == 0)
        std::printf("mtime=%lld ctime=%lld\n", static_cast<long long>(platform::mtime_ns(st)),
                    static_cast<long long>(platform::ctime_ns(st)));
    const char text[] = "a/b/c";
    // sizeof counts the closing NUL, so 6 - 1 leaves the five characters; the last slash is at
    // index 3.
    std::printf("last slash at %td\n", platform::find_last_byte(text, '/', sizeof text - 1) - text);

    int fds[2];
    if (platform::open_pipe(fds) == 0) {
        platform::close_inherited(fds[1], fds[1] + 1);
        ::close(fds[1]);
    }
    int sock = platform::open_stream_socket(AF_INET);
    if (sock >= 0) {
        // The socket was never connected, so an error result is expected here.
        std::printf("send to an unconnected socket: %zd\n", platform::send_nosignal(sock, "x", 1));
        ::close(sock);
    }
    if (auto watch = platform::watch_repo(".")) {
        // changed() gets its own statement because the order in which printf's arguments are
        // evaluated is unspecified, and broken() should be asked after it.
        bool first = watch->changed();
        std::printf("repository watch: first %d, broken %d\n", first, watch->broken());
    }
    auto lsof = platform::resolve_system_program("lsof");
    std::printf("lsof=%s\n", lsof ? lsof->c_str() : lsof.error().message.c_str());
    auto status = platform::spawn_detached({"true", {}, std::nullopt, true, {}, std::nullopt});
    std::printf("spawn: %s\n", status ? "ok" : status.error().message.c_str());
    auto echoed = platform::run_child("/bin/echo", {"hi"}, std::chrono::seconds(5));
    std::printf("run: %s\n", echoed ? echoed->stdout_text.c_str() : echoed.error().message.c_str());
    // The length is given because the text contains NULs. Its nine bytes are a little-endian
    // four-byte count of 1, the path /x with its NUL, and the argument x with its NUL, so exactly
    // one argument should come out.
    return platform::parse_procargs2(std::string_view("\1\0\0\0/x\0x\0", 9)).size() == 1 ? 0 : 1;
}
