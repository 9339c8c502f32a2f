#pragma once
// The one shared state object and the shared-list type its pieces use.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "models.hpp"
#include "project_activity_records.hpp"
#include "store.hpp"

// A value with one writer that replaces it whole; readers take a snapshot pointer and never
// block the writer for longer than a pointer copy.
template <class T>
class Shared {
public:
    explicit Shared(T initial = T{}) : value_(std::make_shared<const T>(std::move(initial))) {}

    std::shared_ptr<const T> load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    void store(T next) {
        auto ptr = std::make_shared<const T>(std::move(next));
        std::lock_guard lock(mutex_);
        value_.swap(ptr);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const T> value_;
};

template <class T>
using SharedList = Shared<std::vector<T>>;

// An answer built from the store, reused while nothing has been written since it was read: the
// daemon's own writes bump a generation at once; writes of other programs show in the store's data
// version, which is looked at no more often than every 50 ms (it costs a handful of system calls).
class StoreAnswerCache {
public:
    struct Stamp {
        std::uint64_t generation = 0;
        std::optional<std::int64_t> version;
    };

    // Taken before reading the store, so a write in between only makes the answer look stale.
    Stamp stamp(store::Pool& db) const { return Stamp{generation_.load(), db.data_version()}; }

    std::shared_ptr<const std::string> find(store::Pool& db) {
        auto generation = generation_.load();
        std::lock_guard lock(mutex_);
        if (!value_ || !kept_.version || kept_.generation != generation) return nullptr;
        auto now = std::chrono::steady_clock::now();
        if (now - checked_ < std::chrono::milliseconds(50)) return value_;
        if (db.data_version() != kept_.version) {
            value_.reset();
            return nullptr;
        }
        checked_ = now;
        return value_;
    }

    void keep(const Stamp& stamp, std::shared_ptr<const std::string> value) {
        std::lock_guard lock(mutex_);
        kept_ = stamp;
        checked_ = std::chrono::steady_clock::now();
        value_.swap(value);
    }

    // After each of the daemon's own writes.
    void written() { ++generation_; }

private:
    std::atomic<std::uint64_t> generation_{0};
    std::mutex mutex_;
    Stamp kept_;
    std::chrono::steady_clock::time_point checked_;
    std::shared_ptr<const std::string> value_;
};

struct AppState {
    std::string auth_token;
    std::shared_ptr<SharedList<models::ProcessSnapshot>> processes;
    std::shared_ptr<SharedList<models::RepoState>> repos;
    std::shared_ptr<SharedList<models::AgentSession>> sessions;
    std::shared_ptr<store::Pool> db;
    std::shared_ptr<Shared<std::optional<std::vector<project_activity::ProjectActivity>>>> activity_cache;
    std::shared_ptr<std::atomic<bool>> activity_refreshing;
    // The serialised task listing.
    std::shared_ptr<StoreAnswerCache> task_listing = std::make_shared<StoreAnswerCache>();
    // Where blocking work (scans, store statements) runs so that no request thread stalls.
    std::shared_ptr<boost::asio::thread_pool> blocking;
    // Searches have threads of their own, few of them: however long a search tool takes, store
    // statements never queue behind it, and further searches wait their turn here.
    std::shared_ptr<boost::asio::thread_pool> searches;
};
