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
#include "util/file.hpp"

namespace agents::channel {
namespace {

constexpr const char* kSecret = "secret";
constexpr const char* kAddress = "address";

std::optional<std::string> read_small(const std::filesystem::path& path) {
    auto read = util::read_file(path);
    if (!read) return std::nullopt;
    std::string s = std::move(*read);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    if (s.empty() || s.size() > 4096) return std::nullopt;
    return s;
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
    if (auto st = util::replace_file(path, secret + "\n", 0600); !st) return st.error();
    return secret;
}

std::optional<std::string> read_secret(const std::filesystem::path& data_dir) {
    auto s = read_small(data_dir / "agents" / kSecret);
    if (!s || s->size() < 32) return std::nullopt;
    return s;
}

util::Status write_address(const std::filesystem::path& data_dir, const std::string& base_url) {
    return util::replace_file(folder(data_dir) / kAddress, base_url + "\n", 0600);
}

std::optional<std::string> read_address(const std::filesystem::path& data_dir) {
    return read_small(data_dir / "agents" / kAddress);
}

bool secret_matches(std::string_view expected, std::string_view presented) {
    if (expected.empty() || expected.size() != presented.size()) return false;
    return CRYPTO_memcmp(expected.data(), presented.data(), expected.size()) == 0;
}

}  // namespace agents::channel
