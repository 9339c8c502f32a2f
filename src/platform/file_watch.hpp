#pragma once
// Notifications of writes to a set of files (logs that grow), so that a reader learns of an
// appended line at once instead of looking every few seconds.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class FileWatch {
public:
    virtual ~FileWatch() = default;
    // Starts watching a file (or a folder, for entries made in it); a handle, or -1 when it
    // cannot be watched. Watching a path twice may give the same handle.
    virtual int add(const std::string& path) = 0;
    virtual void remove(int handle) = 0;
    // Waits up to `timeout` for writes; the handles written to (each once), or nothing.
    virtual std::vector<int> wait(std::chrono::milliseconds timeout) = 0;
};

// Nothing where the system offers no notifications (or is out of them).
std::unique_ptr<FileWatch> open_file_watch();

}  // namespace platform
