#include "platform/file_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/unique_fd.hpp"

namespace platform {
namespace {

class InotifyFileWatch final : public FileWatch {
public:
    explicit InotifyFileWatch(util::UniqueFd fd) : fd_(std::move(fd)) {}

    int add(const std::string& path) override {
        return ::inotify_add_watch(fd_.get(), path.c_str(), IN_MODIFY | IN_DONT_FOLLOW);
    }

    void remove(int handle) override { ::inotify_rm_watch(fd_.get(), handle); }

    std::vector<int> wait(std::chrono::milliseconds timeout) override {
        std::vector<int> out;
        pollfd p{fd_.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(timeout.count(), 3'600'000)));
        if (ready <= 0) return out;
        alignas(inotify_event) char buf[16384];
        for (;;) {
            ssize_t got = ::read(fd_.get(), buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;  // EAGAIN: nothing more
            for (char* at = buf; at < buf + got;) {
                auto* e = reinterpret_cast<inotify_event*>(at);
                if (e->wd >= 0 && std::find(out.begin(), out.end(), e->wd) == out.end()) out.push_back(e->wd);
                at += sizeof(inotify_event) + e->len;
            }
        }
        return out;
    }

private:
    util::UniqueFd fd_;
};

}  // namespace

std::unique_ptr<FileWatch> open_file_watch() {
    util::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) return nullptr;
    return std::make_unique<InotifyFileWatch>(std::move(fd));
}

}  // namespace platform
