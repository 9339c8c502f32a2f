#pragma once
// The one shared state object and the shared-list type its pieces use.
#include <atomic>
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

struct AppState {
    std::string auth_token;
    std::shared_ptr<SharedList<models::ProcessSnapshot>> processes;
    std::shared_ptr<SharedList<models::RepoState>> repos;
    std::shared_ptr<SharedList<models::AgentSession>> sessions;
    std::shared_ptr<store::Pool> db;
    std::shared_ptr<Shared<std::optional<std::vector<project_activity::ProjectActivity>>>> activity_cache;
    std::shared_ptr<std::atomic<bool>> activity_refreshing;
    // Where blocking work (scans, searches, store statements) runs so that no request thread stalls.
    std::shared_ptr<boost::asio::thread_pool> blocking;
};
