#pragma once
// Test support: temporary directories, the real daemon as a child process, a plain HTTP client
// and small helpers for running the real tools (git, sqlite3) that build fixtures.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace support {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct HttpResponse {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
    std::string body;

    // First value of a header (name in lower case), if present.
    std::optional<std::string> header(const std::string& name) const;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// Sends raw bytes to 127.0.0.1:port and reads one response (or until close when raw_read).
HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::string& body = "",
                          const std::vector<std::pair<std::string, std::string>>& headers = {});
// The same to another address ("127.0.0.2", "::1").
HttpResponse http_request(const std::string& host, std::uint16_t port, const std::string& method,
                          const std::string& target, const std::string& body = "",
                          const std::vector<std::pair<std::string, std::string>>& headers = {});
// Sends raw bytes and returns everything the server sent until it closed or the timeout passed.
std::string raw_exchange(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

// A client connection kept open by the test (for stalled or half-sent requests).
class RawConnection {
public:
    RawConnection(std::uint16_t port, const std::string& bytes);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    void send(const std::string& bytes);
    void close();

private:
    int fd_ = -1;
};

std::uint16_t free_port();

// Polls until pred() is true or the timeout passes; returns the last result.
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

struct CommandResult {
    int status = -1;
    std::string output;  // stdout and stderr together
};
// Runs a program with arguments (no shell) in cwd, with extra environment entries.
CommandResult run(const std::vector<std::string>& argv, const fs::path& cwd = {},
                  const std::map<std::string, std::string>& env = {});
// Runs a shell snippet with sh -c (fixtures only).
CommandResult sh(const std::string& script, const fs::path& cwd = {});

void write_file(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);

class Daemon {
public:
    struct Options {
        std::map<std::string, std::string> env;  // extra or overriding environment
        std::optional<std::string> bind;          // default: 127.0.0.1:<free port>; "H:P" or "[H]:P" is reached there
        std::optional<std::uint16_t> port;        // bind 127.0.0.1:<port> (when bind is not given)
        bool wait_ready = true;
        bool relay_url = true;                    // write a loopback relay-url first
        std::optional<std::string> binary;        // default: the built daemon
    };

    explicit Daemon(fs::path home);
    Daemon(fs::path home, Options options);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    std::uint16_t port() const { return port_; }
    std::uint16_t tls_port() const { return tls_port_; }  // unless the test set MOSSWELL_TLS_BIND_ADDR
    const std::string& host() const { return host_; }
    pid_t pid() const { return pid_; }
    const fs::path& home() const { return home_; }
    std::string token() const;

    HttpResponse request(const std::string& method, const std::string& target, const std::string& body = "",
                         std::vector<std::pair<std::string, std::string>> headers = {}, bool auth = true) const;
    HttpResponse get(const std::string& target) const { return request("GET", target); }
    HttpResponse post_json(const std::string& target, const std::string& body) const {
        return request("POST", target, body, {{"Content-Type", "application/json"}});
    }

    // Waits for the process to end; returns its exit status, or nullopt on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    bool running();
    void kill();
    std::string stdout_text() const;
    std::string stderr_text() const;

private:
    fs::path home_;
    std::string host_ = "127.0.0.1";
    std::uint16_t port_ = 0;
    std::uint16_t tls_port_ = 0;
    pid_t pid_ = -1;
    bool exited_ = false;
    int exit_status_ = 0;
};

}  // namespace support
