/*
 * Gives tests a real daemon process, HTTP and raw TCP clients to talk to it, and helpers for
 * files, commands and polling. Constructing a Daemon prepares its home and environment, forks and
 * executes the binary, and normally waits until its port accepts a connection. Requests then read
 * the token from that home and go through http_request, while output is read back from files
 * there. running(), wait_exit() and kill() share exited_, which records that the child has been
 * reaped, so that its pid is not waited for or signalled again.
 */
#include "support/daemon.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include "platform/fd.hpp"

extern char** environ;

namespace support {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

TempDir::TempDir() {
    std::random_device rd;
    auto base = fs::temp_directory_path();
    for (;;) {
        path_ = base / ("mosswell-test-" + std::to_string(rd()));
        std::error_code ec;
        // create_directory returns true only if it made the directory itself, so a name that
        // already exists leads to another draw and two tests never share one.
        if (fs::create_directory(path_, ec)) break;
    }
}

// Gives the owner access to each entry before deleting the tree. The iterator enters a directory
// only when it is incremented, so permissions added in the loop body already count for that step.
// The error_code overloads keep filesystem errors from being thrown out of a destructor.
TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave unreadable directories behind on purpose.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // permissions() follows symlinks, so without this check a link could change the mode of a
        // file outside the temporary directory.
        if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

std::optional<std::string> HttpResponse::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return std::nullopt;
}

HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers) {
    return http_request("127.0.0.1", port, method, target, body, headers);
}

HttpResponse http_request(const std::string& host, std::uint16_t port, const std::string& method,
                          const std::string& target, const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
    asio::io_context io;
    tcp::socket socket(io);
    auto address = asio::ip::make_address(host);
    socket.connect(tcp::endpoint(address, port));
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    // IPv6 literals need brackets in a Host header: "::1" is sent as "[::1]".
    req.set(http::field::host, address.is_v6() ? "[" + host + "]" : host);
    // insert adds a field without replacing one of the same name, so a test can send repeated
    // headers.
    for (const auto& [n, v] : headers) req.insert(n, v);
    // An empty POST still goes through prepare_payload and so carries Content-Length: 0, while a
    // GET without a body gets no length header.
    if (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT") {
        req.body() = body;
        req.prepare_payload();
    }
    // A server may answer before taking the whole body (413): keep going and read that answer.
    beast::error_code write_error;
    http::write(socket, req, write_error);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Lifts the parser's default size cap, so large responses are read whole.
    parser.body_limit(boost::none);
    // A HEAD response may announce a Content-Length but has no body; without skip the parser would
    // wait for bytes that never come.
    if (method == "HEAD") parser.skip(true);
    http::read(socket, buffer, parser);
    HttpResponse out;
    const auto& res = parser.get();
    out.status = res.result_int();
    for (const auto& f : res) {
        std::string name(f.name_string());
        // tolower is undefined for negative values, which a plain char may hold, hence the cast to
        // unsigned char.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.headers.emplace_back(name, std::string(f.value()));
    }
    out.body = res.body();
    return out;
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds timeout) {
    int fd = platform::open_stream_socket(AF_INET);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = platform::send_nosignal(fd, bytes.data() + sent, bytes.size() - sent);
        // A failed send only ends the sending, since the server may have replied already; the loop
        // below still collects that reply.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string out;
    // One deadline covers all the reading and starts after the send. With 3000 ms, data arriving
    // at 1200 ms leaves about 1800 ms for the next poll, so a slow trickle can't extend the total.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // Time-out and poll error both end the loop, and the bytes received so far are returned.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

RawConnection::RawConnection(std::uint16_t port, const std::string& bytes) {
    fd_ = platform::open_stream_socket(AF_INET);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // The destructor doesn't run for an object whose constructor throws, so the descriptor has
        // to be closed here.
        close();
        throw std::runtime_error("connect failed");
    }
    send(bytes);
}

RawConnection::~RawConnection() { close(); }

// Repeats after partial sends and gives up quietly on an error. After close() it does nothing,
// because fd_ is negative.
void RawConnection::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        ssize_t n = platform::send_nosignal(fd_, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
}

void RawConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close, such as the destructor's, harmless; the old number may belong to
    // another descriptor by then.
    fd_ = -1;
}

// Binding to port 0 makes the kernel choose. The acceptor is closed on return, so the port is not
// reserved and may be taken before the caller binds it.
std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// Tests pred before the clock, so it runs at least once even with a zero timeout. With 120 ms and
// a quick pred, the checks fall near 0, 50, 100 and 150 ms, and the last one ends the wait.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

CommandResult run(const std::vector<std::string>& argv, const fs::path& cwd,
                  const std::map<std::string, std::string>& env) {
    int pipefd[2];
    if (platform::open_pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        ::dup2(pipefd[1], 2);
        // The child leaves through _exit so that it doesn't run the test program's exit handlers
        // or flush its copied buffers. 127 is the shell's status for a command that can't be run.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(127);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    ::close(pipefd[1]);
    // The parent closed its write end above, as otherwise read would never see end-of-file. The
    // output is drained before waitpid because a child blocked on a full pipe would never exit.
    CommandResult result;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

CommandResult sh(const std::string& script, const fs::path& cwd) { return run({"sh", "-c", script}, cwd); }

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file that can't be opened yields an empty string, so the daemon's output can be asked for
// before its files exist.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Daemon::Daemon(fs::path home) : Daemon(std::move(home), Options{}) {}

Daemon::Daemon(fs::path home, Options options) : home_(std::move(home)) {
    std::string bind;
    if (options.bind) {
        bind = *options.bind;
        // An address with a port is where the tests reach the daemon.
        auto colon = bind.rfind(':');
        if (colon != std::string::npos && colon + 1 < bind.size() &&
            bind.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
            std::string host = bind.substr(0, colon);
            if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
            boost::system::error_code ec;
            asio::ip::make_address(host, ec);
            if (!ec) {
                host_ = host;
                port_ = static_cast<std::uint16_t>(std::stoul(bind.substr(colon + 1)));
            }
        }
    } else {
        port_ = options.port ? *options.port : free_port();
        bind = "127.0.0.1:" + std::to_string(port_);
    }
    // A free port can be taken by another test between its choice and the daemon's bind: ports
    // chosen here are chosen again then.
    const bool ports_ours = !options.bind && !options.port;
    // The built-in relay names a public service; tests never reach it.
    if (options.relay_url && !fs::exists(home_ / ".kestrin" / "relay-url"))
        write_file(home_ / ".kestrin" / "relay-url", "http://127.0.0.1:9");

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        // Splits at the first '=', since values may contain more: "A=b=c" gives A the value "b=c".
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["HOME"] = home_.string();
    env["NO_COLOR"] = "1";
    // An inherited value could point configuration lookups outside the test's home.
    env.erase("XDG_CONFIG_HOME");
    for (int attempt = 1;; ++attempt) {
        env["MOSSWELL_BIND_ADDR"] = bind;
        // Each daemon's HTTPS listener on a port of its own, so that daemons running side by side
        // never take each other's.
        tls_port_ = free_port();
        env["MOSSWELL_TLS_BIND_ADDR"] = "127.0.0.1:" + std::to_string(tls_port_);
        // Applied after the defaults, so a test can override any of them, and again on each
        // attempt because the bind addresses were just rewritten. The marker value checked below
        // removes a variable altogether, even an inherited one.
        for (const auto& [k, v] : options.env) env[k] = v;
        for (auto it = env.begin(); it != env.end();) {
            if (it->second == "\x01unset") it = env.erase(it);
            else ++it;
        }

        std::vector<std::string> env_strings;
        for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
        // Pointers are taken only once env_strings is complete; growing the vector would move the
        // strings and leave earlier pointers dangling.
        std::vector<char*> envp;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);

        std::string binary = options.binary.value_or(MOSSWELL_DAEMON_PATH);
        auto out = home_ / "daemon.stdout";
        auto err = home_ / "daemon.stderr";
        pid_ = ::fork();
        if (pid_ == 0) {
            // Opened before the chdir, so a relative home_ still resolves against the test's
            // directory. Truncating drops the output of an earlier attempt, so stderr_text() shows
            // this one's.
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, 1);
            ::dup2(e, 2);
            if (::chdir(home_.c_str()) != 0) _exit(127);
            char* argv[] = {binary.data(), nullptr};
            ::execve(binary.c_str(), argv, envp.data());
            _exit(127);
        }
        if (options.wait_ready && port_ != 0) {
            // The wait ends when the port accepts a connection or the process exits, so that a
            // crash is noticed without using up the timeout. Since both count as ready, running()
            // is asked again afterwards.
            bool ready = wait_until([&] {
                if (!running()) return true;
                try {
                    asio::io_context io;
                    tcp::socket s(io);
                    s.connect(tcp::endpoint(asio::ip::make_address(host_), port_));
                    return true;
                } catch (const std::exception&) {
                    return false;
                }
            });
            // Allows at most three launches, and only while the port was chosen here; a port or
            // bind address given by the test is never swapped for another.
            if (ready && !running() && ports_ours && attempt < 3 &&
                stderr_text().find("Address already in use") != std::string::npos) {
                port_ = free_port();
                bind = "127.0.0.1:" + std::to_string(port_);
                // running() has reaped the previous child, and the flag would make the next one
                // look dead as well.
                exited_ = false;
                continue;
            }
            if (!ready || !running())
                throw std::runtime_error("daemon did not start: " + stderr_text() + stdout_text());
        }
        break;
    }
}

Daemon::~Daemon() { kill(); }

void Daemon::kill() {
    // A reaped pid may already belong to another process, and after a failed fork pid_ is -1,
    // which kill() would take as every process it may signal.
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exited_ = true;
    }
}

// Reaps the child as soon as it has ended, so a zombie doesn't count as running. The first call to
// notice the end stores the status for wait_exit().
bool Daemon::running() {
    if (exited_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        exited_ = true;
        // Death by a signal is reported the way shells do it: SIGKILL, signal 9, gives 137.
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

std::optional<int> Daemon::wait_exit(std::chrono::milliseconds timeout) {
    if (!wait_until([&] { return !running(); }, timeout)) return std::nullopt;
    return exit_status_;
}

// Read anew on each call, so request() picks up a token that has changed since the last one.
std::string Daemon::token() const { return read_file(home_ / ".kestrin" / "pairing-token"); }

std::string Daemon::stdout_text() const { return read_file(home_ / "daemon.stdout"); }
std::string Daemon::stderr_text() const { return read_file(home_ / "daemon.stderr"); }

HttpResponse Daemon::request(const std::string& method, const std::string& target, const std::string& body,
                             std::vector<std::pair<std::string, std::string>> headers, bool auth) const {
    // headers is a by-value copy, so the caller's list stays as it was. With auth false no
    // Authorization header is added, which lets a test send a request without the token.
    if (auth) headers.emplace_back("Authorization", "Bearer " + token());
    return http_request(host_, port_, method, target, body, headers);
}

}  // namespace support
