#pragma once
// Real child processes that keep running while a test looks at them; killed and reaped at the end.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace support {

class BackgroundProcess {
public:
    // Starts `program` (looked up in PATH) with argv exactly as given, argv[0] included, in cwd.
    BackgroundProcess(const std::string& program, const std::vector<std::string>& argv,
                      const std::filesystem::path& cwd = {});
    // A child of this test program listening on the TCP port on every given loopback address
    // ("127.0.0.1", "::1"). port() tells the port it got.
    static BackgroundProcess listener(const std::vector<std::string>& addresses);

    BackgroundProcess(BackgroundProcess&& other) noexcept;
    BackgroundProcess& operator=(BackgroundProcess&&) = delete;
    ~BackgroundProcess();

    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }
    // Kills the child and waits for it.
    void stop();

private:
    BackgroundProcess() = default;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace support
