#include "api/auth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/crypto.h>

#include "util/os_error.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "util/uuid.hpp"

namespace api {

util::Result<std::string> load_or_create_auth_token(const std::filesystem::path& data_dir) {
    auto path = data_dir / "pairing-token";
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::ostringstream content;
            content << in.rdbuf();
            if (in.good() || in.eof()) {
                std::string text = content.str();
                if (util::is_valid_utf8(text)) {
                    auto trimmed = util::trim_unicode(text);
                    if (!trimmed.empty()) return std::string(trimmed);
                }
            }
        }
    }
    std::string token = util::uuid_v4_simple();
    // Owner-only from the moment the file exists.
    util::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file) file = util::UniqueFd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!file) return util::os_error(errno, "open " + path.string());
    // An existing file may have been readable by others: close that window before writing.
    if (::fchmod(file.get(), 0600) != 0) return util::os_error(errno, "fchmod " + path.string());
    std::size_t written = 0;
    while (written < token.size()) {
        ssize_t n = ::write(file.get(), token.data() + written, token.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::os_error(errno, "write " + path.string());
        }
        written += static_cast<std::size_t>(n);
    }
    return token;
}

std::optional<Response> require_auth(const AppState& state, std::optional<std::string_view> authorization) {
    auto reject = [] { return error_response(401, "unauthorized"); };
    if (!authorization) return reject();
    std::string_view value = *authorization;
    for (unsigned char c : value)
        if (!((c >= 32 && c <= 126) || c == '\t')) return reject();
    constexpr std::string_view prefix = "Bearer ";
    if (!value.starts_with(prefix)) return reject();
    value.remove_prefix(prefix.size());
    const std::string& token = state.auth_token;
    // The length is no secret (32 digits); the content is compared in constant time.
    if (value.size() != token.size() || CRYPTO_memcmp(value.data(), token.data(), token.size()) != 0)
        return reject();
    return std::nullopt;
}


}  // namespace api
