#include "util/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "util/unique_fd.hpp"

namespace util {

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

Status replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    auto partial = path;
    partial += ".mosswell-partial";
    UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return Error{std::strerror(errno), errno, "open " + partial.string()};
    ::fchmod(fd.get(), mode);  // whatever the umask made of it
    std::string_view rest = bytes;
    while (!rest.empty()) {
        ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = errno;
            ::unlink(partial.c_str());
            return Error{std::strerror(e), e, "write " + partial.string()};
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.get()) != 0 || ::rename(partial.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(partial.c_str());
        return Error{std::strerror(e), e, "replace " + path.string()};
    }
    return success();
}

}  // namespace util
