// mosswell-hook <agent> <event>: what the agents' installed hooks run, once for every event of
// every session. A program of its own, linked with libc alone, because the daemon's program loads
// every library the daemon uses before it can do anything, which costs tens of milliseconds at
// each start; this one starts about as fast as /bin/true.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "commands.hpp"

namespace {

std::optional<std::filesystem::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    auto home = home_dir();
    if (!home || argc < 1) return 0;
    return commands::hook(*home / ".kestrin", argc - 1, argv + 1);
}
