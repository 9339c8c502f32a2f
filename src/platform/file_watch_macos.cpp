#include "platform/file_watch.hpp"

#include <fcntl.h>
#include <sys/event.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "util/unique_fd.hpp"

namespace platform {
namespace {

// kqueue watches open descriptors: one per file, opened for events only.
class KqueueFileWatch final : public FileWatch {
public:
    explicit KqueueFileWatch(util::UniqueFd kq) : kq_(std::move(kq)) {}

    int add(const std::string& path) override {
        util::UniqueFd fd(::open(path.c_str(), O_EVTONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd) return -1;
        struct kevent change;
        EV_SET(&change, fd.get(), EVFILT_VNODE, EV_ADD | EV_CLEAR, NOTE_WRITE | NOTE_EXTEND, 0, nullptr);
        if (::kevent(kq_.get(), &change, 1, nullptr, 0, nullptr) != 0) return -1;
        int handle = fd.get();
        files_.emplace(handle, std::move(fd));
        return handle;
    }

    void remove(int handle) override { files_.erase(handle); }  // closing the descriptor ends its watch

    std::vector<int> wait(std::chrono::milliseconds timeout) override {
        std::vector<int> out;
        struct kevent events[64];
        timespec ts{static_cast<time_t>(timeout.count() / 1000), static_cast<long>((timeout.count() % 1000) * 1000000)};
        int n = ::kevent(kq_.get(), nullptr, 0, events, 64, &ts);
        for (int i = 0; i < n; ++i) {
            int handle = static_cast<int>(events[i].ident);
            if (std::find(out.begin(), out.end(), handle) == out.end()) out.push_back(handle);
        }
        return out;
    }

private:
    util::UniqueFd kq_;
    std::unordered_map<int, util::UniqueFd> files_;
};

}  // namespace

std::unique_ptr<FileWatch> open_file_watch() {
    util::UniqueFd kq(::kqueue());
    if (!kq) return nullptr;
    ::fcntl(kq.get(), F_SETFD, FD_CLOEXEC);
    return std::make_unique<KqueueFileWatch>(std::move(kq));
}

}  // namespace platform
