#include "platform/file_watch.hpp"

#include <algorithm>
#include <set>

#include "platform/inotify_reader.hpp"

namespace platform {
namespace {

class InotifyFileWatch final : public FileWatch {
public:
    explicit InotifyFileWatch(InotifyReader reader) : reader_(std::move(reader)) {}

    int add(const std::string& path) override {
        int wd = reader_.add(path, IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_DONT_FOLLOW);
        if (wd >= 0) watched_.insert(wd);
        return wd;
    }

    void remove(int handle) override {
        reader_.remove(handle);
        watched_.erase(handle);
    }

    std::vector<int> wait(std::chrono::milliseconds timeout) override {
        std::vector<int> out;
        if (!reader_.wait(timeout)) return out;
        bool overflowed = reader_.drain([&](const inotify_event& e) {
            if (e.mask & IN_IGNORED) watched_.erase(e.wd);  // the file is gone, and its watch with it
            if (e.wd >= 0 && std::find(out.begin(), out.end(), e.wd) == out.end()) out.push_back(e.wd);
        });
        // Writes were lost: every watched file may have grown unseen.
        if (overflowed) out.assign(watched_.begin(), watched_.end());
        return out;
    }

private:
    InotifyReader reader_;
    std::set<int> watched_;
};

}  // namespace

std::unique_ptr<FileWatch> open_file_watch() {
    auto reader = InotifyReader::open();
    if (!reader) return nullptr;
    return std::make_unique<InotifyFileWatch>(std::move(*reader));
}

}  // namespace platform
