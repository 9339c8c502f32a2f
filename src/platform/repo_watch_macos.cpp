#include "platform/repo_watch.hpp"

#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/fsevents_api.hpp"
#include "platform/repo_events.hpp"

namespace platform {
namespace {

static_assert(fsevent_flags::kMustScanSubDirs == kFSEventStreamEventFlagMustScanSubDirs);
static_assert(fsevent_flags::kUserDropped == kFSEventStreamEventFlagUserDropped);
static_assert(fsevent_flags::kKernelDropped == kFSEventStreamEventFlagKernelDropped);
static_assert(fsevent_flags::kRootChanged == kFSEventStreamEventFlagRootChanged);

// Events are gathered for this long before the callback runs; the monitor looks every 10 s.
constexpr CFTimeInterval kLatencySeconds = 0.5;

// What the stream's callback and the monitor share. The stream holds a reference of its own
// (the context's retain and release), so a callback still running on the queue while the watch is
// destroyed finds it alive.
class SharedState {
public:
    explicit SharedState(std::string root) : root_(std::move(root)) {}

    void on_events(std::size_t count, const char* const* paths, const FSEventStreamEventFlags* flags) {
        for (std::size_t i = 0; i < count; ++i) {
            switch (repo_event_effect(root_, paths[i] ? paths[i] : "", flags[i])) {
                case RepoEventEffect::None: break;
                case RepoEventEffect::Broken:
                    broken_.store(true, std::memory_order_relaxed);
                    [[fallthrough]];
                case RepoEventEffect::Changed: pending_.store(true, std::memory_order_relaxed); break;
            }
        }
    }

    void set_broken() { broken_.store(true, std::memory_order_relaxed); }
    bool take_changed() { return pending_.exchange(false, std::memory_order_relaxed); }
    bool broken() const { return broken_.load(std::memory_order_relaxed); }

    static const void* retain(const void* info) {
        static_cast<const SharedState*>(info)->refs_.fetch_add(1, std::memory_order_relaxed);
        return info;
    }
    static void release(const void* info) {
        const auto* state = static_cast<const SharedState*>(info);
        if (state->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) std::unique_ptr<const SharedState> last(state);
    }

private:
    const std::string root_;
    std::atomic<bool> pending_{true};  // true on the first call
    std::atomic<bool> broken_{false};
    mutable std::atomic<long> refs_{1};
};

// One reference to the shared state.
class StateRef {
public:
    explicit StateRef(std::string root) : state_(std::make_unique<SharedState>(std::move(root)).release()) {}
    ~StateRef() { SharedState::release(state_); }
    StateRef(const StateRef&) = delete;
    StateRef& operator=(const StateRef&) = delete;
    SharedState* get() const { return state_; }

private:
    SharedState* state_;
};

struct CFReleaser {
    void operator()(CFTypeRef ref) const { CFRelease(ref); }
};
template <typename T>
using CFPtr = std::unique_ptr<std::remove_pointer_t<T>, CFReleaser>;

struct QueueReleaser {
    void operator()(dispatch_queue_t queue) const { dispatch_release(queue); }
};
using QueuePtr = std::unique_ptr<std::remove_pointer_t<dispatch_queue_t>, QueueReleaser>;

// The stream through its life: scheduled on a queue, started, then stopped, invalidated and
// released in that order (stop only if started; invalidate only once scheduled).
class Stream {
public:
    explicit Stream(FSEventStreamRef stream) : stream_(stream) {}
    ~Stream() {
        if (started_) FSEventStreamStop(stream_);
        if (scheduled_) FSEventStreamInvalidate(stream_);
        FSEventStreamRelease(stream_);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    bool start(dispatch_queue_t queue) {
        FSEventStreamSetDispatchQueue(stream_, queue);
        scheduled_ = true;
        started_ = FSEventStreamStart(stream_);
        return started_;
    }

private:
    FSEventStreamRef stream_;
    bool scheduled_ = false;
    bool started_ = false;
};

void on_stream_events(ConstFSEventStreamRef, void* info, std::size_t count, void* paths,
                      const FSEventStreamEventFlags flags[], const FSEventStreamEventId[]) {
    static_cast<SharedState*>(info)->on_events(count, static_cast<const char* const*>(paths), flags);
}

class FSEventsRepoWatch final : public RepoWatch {
public:
    explicit FSEventsRepoWatch(std::string root) : state_(std::move(root)) {}

    bool start(const std::string& root) {
        CFPtr<CFStringRef> path(CFStringCreateWithFileSystemRepresentation(nullptr, root.c_str()));
        if (!path) return false;
        const void* values[] = {path.get()};
        CFPtr<CFArrayRef> paths(CFArrayCreate(nullptr, values, 1, &kCFTypeArrayCallBacks));
        if (!paths) return false;
        FSEventStreamContext context{0, state_.get(), &SharedState::retain, &SharedState::release, nullptr};
        FSEventStreamRef raw = FSEventStreamCreate(
            nullptr, &on_stream_events, &context, paths.get(), kFSEventStreamEventIdSinceNow, kLatencySeconds,
            kFSEventStreamCreateFlagFileEvents | kFSEventStreamCreateFlagWatchRoot);
        if (!raw) return false;
        stream_ = std::make_unique<Stream>(raw);
        queue_.reset(dispatch_queue_create("mosswell.repo-watch", DISPATCH_QUEUE_SERIAL));
        return queue_ && stream_->start(queue_.get());
    }

    bool changed() override {
        bool pending = state_.get()->take_changed();
        return pending || broken();
    }

    bool broken() const override { return state_.get()->broken(); }
    void set_broken() { state_.get()->set_broken(); }

private:
    // Destroyed in reverse: the stream is stopped and released before the queue it runs on.
    StateRef state_;
    QueuePtr queue_;
    std::unique_ptr<Stream> stream_;
};

}  // namespace

std::unique_ptr<RepoWatch> watch_repo(const std::string& root) {
    if (root.empty() || root.find('\0') != std::string::npos) return nullptr;
    // Events name paths as the file system has them, links resolved.
    char resolved[PATH_MAX];
    if (!::realpath(root.c_str(), resolved)) return nullptr;
    std::string real = resolved;
    // A .git file points elsewhere (worktrees, submodules): changes there would go unseen.
    struct ::stat st {};
    if (::lstat((real + "/.git").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
    auto watch = std::make_unique<FSEventsRepoWatch>(real);
    // A stream that cannot be made or started is a broken watch: the monitor reads the repository
    // in full and asks for a new one next cycle.
    if (!watch->start(real)) watch->set_broken();
    return watch;
}

}  // namespace platform
