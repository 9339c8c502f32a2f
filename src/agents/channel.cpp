#include "agents/channel.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/crypto.h>

#include "runs.hpp"
#include "util/unique_fd.hpp"

namespace agents::channel {
namespace {

constexpr const char* kSecret = "secret";
constexpr const char* kAddress = "address";

std::optional<std::string> read_small(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    std::string s = out.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    if (s.empty() || s.size() > 4096) return std::nullopt;
    return s;
}

// Written beside, then renamed over: a reader never sees half a file.
util::Status write_whole(const std::filesystem::path& path, const std::string& text) {
    auto partial = path;
    partial += ".partial";
    util::UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return util::Error{std::strerror(errno), errno, "open " + partial.string()};
    ::fchmod(fd.get(), 0600);
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return util::Error{std::strerror(errno), errno, "write " + partial.string()};
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.get()) != 0) return util::Error{std::strerror(errno), errno, "fsync " + partial.string()};
    fd.reset();
    if (::rename(partial.c_str(), path.c_str()) != 0)
        return util::Error{std::strerror(errno), errno, "rename " + partial.string()};
    return util::success();
}

}  // namespace

std::filesystem::path folder(const std::filesystem::path& data_dir) {
    auto dir = data_dir / "agents";
    std::error_code ec;
    if (std::filesystem::create_directories(dir, ec))
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    return dir;
}

util::Result<std::string> ensure_secret(const std::filesystem::path& data_dir) {
    if (auto s = read_secret(data_dir)) return *s;
    auto secret = runs::new_secret();
    if (secret.empty()) return util::Error{"no random bytes", 0, "RAND_bytes"};
    auto path = folder(data_dir) / kSecret;
    if (auto st = write_whole(path, secret + "\n"); !st) return st.error();
    return secret;
}

std::optional<std::string> read_secret(const std::filesystem::path& data_dir) {
    auto s = read_small(data_dir / "agents" / kSecret);
    if (!s || s->size() < 32) return std::nullopt;
    return s;
}

util::Status write_address(const std::filesystem::path& data_dir, const std::string& base_url) {
    return write_whole(folder(data_dir) / kAddress, base_url + "\n");
}

std::optional<std::string> read_address(const std::filesystem::path& data_dir) {
    return read_small(data_dir / "agents" / kAddress);
}

bool secret_matches(std::string_view expected, std::string_view presented) {
    if (expected.empty() || expected.size() != presented.size()) return false;
    return CRYPTO_memcmp(expected.data(), presented.data(), expected.size()) == 0;
}

}  // namespace agents::channel
