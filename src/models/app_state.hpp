#pragma once
// The one shared state object and the shared-list type its pieces use.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "agent_links.hpp"
#include "approvals.hpp"
#include "events.hpp"
#include "live_messages.hpp"
#include "models.hpp"
#include "runs.hpp"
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

// An answer body made from one published snapshot and reused until another is published. Only a
// weak reference to the snapshot is kept: a replaced snapshot is never kept alive for the cache.
template <class T>
class SnapshotAnswer {
public:
    template <class Make>
    std::shared_ptr<const std::string> get(const std::shared_ptr<const T>& snapshot, Make&& make) {
        {
            std::lock_guard lock(mutex_);
            if (body_ && source_.lock() == snapshot) return body_;
        }
        auto body = std::make_shared<const std::string>(make(*snapshot));
        std::lock_guard lock(mutex_);
        source_ = snapshot;
        body_ = body;
        return body;
    }

private:
    std::mutex mutex_;
    std::weak_ptr<const T> source_;
    std::shared_ptr<const std::string> body_;
};

// Answer bodies for the items of one published snapshot, each made when first asked for; all are
// dropped when another snapshot is published.
template <class T>
class SnapshotAnswers {
public:
    // `make` returns nullptr when there is no answer to keep for the key.
    template <class Make>
    std::shared_ptr<const std::string> get(const std::shared_ptr<const T>& snapshot, const std::string& key,
                                           Make&& make) {
        {
            std::lock_guard lock(mutex_);
            if (source_.lock() == snapshot) {
                if (auto it = bodies_.find(key); it != bodies_.end()) return it->second;
            }
        }
        std::shared_ptr<const std::string> body = make(*snapshot);
        if (!body) return body;
        std::lock_guard lock(mutex_);
        if (source_.lock() != snapshot) {
            bodies_.clear();
            source_ = snapshot;
        }
        bodies_.emplace(key, body);
        return body;
    }

private:
    std::mutex mutex_;
    std::weak_ptr<const T> source_;
    std::unordered_map<std::string, std::shared_ptr<const std::string>> bodies_;
};

using ActivitySummary = std::optional<std::vector<project_activity::ProjectActivity>>;

// What keeps the usage summary current (project_activity::Keeper).
class ActivityKeeping {
public:
    virtual ~ActivityKeeping() = default;
    // The first call has the summary computed; a later one asks for a recount.
    virtual void start() = 0;
    // A log grew or joined the session list.
    virtual void logs_changed() = 0;
};

struct AppState {
    std::string auth_token;
    std::shared_ptr<SharedList<models::ProcessSnapshot>> processes;
    std::shared_ptr<SharedList<models::RepoState>> repos;
    std::shared_ptr<SharedList<models::AgentSession>> sessions;
    std::shared_ptr<store::Pool> db;
    std::shared_ptr<Shared<std::optional<std::vector<project_activity::ProjectActivity>>>> activity_cache;
    std::shared_ptr<std::atomic<bool>> activity_refreshing;
    // Keeps activity_cache current once started; without it, each start computes the summary once.
    std::shared_ptr<ActivityKeeping> activity_keeper;
    // The serialised task listing.
    std::shared_ptr<StoreAnswerCache> task_listing = std::make_shared<StoreAnswerCache>();
    // The serialised snapshot answers; the activity answer has one per value of the refreshing flag.
    std::shared_ptr<SnapshotAnswer<std::vector<models::ProcessSnapshot>>> process_listing =
        std::make_shared<SnapshotAnswer<std::vector<models::ProcessSnapshot>>>();
    std::shared_ptr<SnapshotAnswer<std::vector<models::RepoState>>> repo_listing =
        std::make_shared<SnapshotAnswer<std::vector<models::RepoState>>>();
    std::shared_ptr<SnapshotAnswer<std::vector<models::AgentSession>>> session_listing =
        std::make_shared<SnapshotAnswer<std::vector<models::AgentSession>>>();
    std::shared_ptr<SnapshotAnswers<std::vector<models::AgentSession>>> session_details =
        std::make_shared<SnapshotAnswers<std::vector<models::AgentSession>>>();
    std::shared_ptr<SnapshotAnswer<ActivitySummary>> activity_answers[2] = {
        std::make_shared<SnapshotAnswer<ActivitySummary>>(), std::make_shared<SnapshotAnswer<ActivitySummary>>()};
    // Where blocking work (scans, store statements) runs so that no request thread stalls.
    std::shared_ptr<boost::asio::thread_pool> blocking;
    // Searches have threads of their own, few of them: however long a search tool takes, store
    // statements never queue behind it, and further searches wait their turn here.
    std::shared_ptr<boost::asio::thread_pool> searches;
    // What happened, for clients that wait for news; the runs the daemon started; the permission
    // requests of those runs that wait for a remote decision.
    std::shared_ptr<events::Journal> journal = std::make_shared<events::Journal>();
    // Messages the log tail read that the published session list does not hold yet.
    std::shared_ptr<models::LiveMessages> live_messages = std::make_shared<models::LiveMessages>();
    std::shared_ptr<runs::Registry> runs = std::make_shared<runs::Registry>(journal);
    std::shared_ptr<models::AgentLinks> agent_links = std::make_shared<models::AgentLinks>();
    std::shared_ptr<approvals::Board> approvals =
        std::make_shared<approvals::Board>(journal, approvals::timeout_from_env());
    // "http://127.0.0.1:PORT" where agents reach the daemon's hook route; empty when the daemon
    // does not listen on loopback. Set once, before serving.
    std::string hook_base;
    // The daemon's certificate authority (PEM) and its iOS profile, offered to phones; empty when
    // a certificate of the user's own is served. Set once, before serving.
    std::string tls_authority_pem;
    std::string tls_mobileconfig;
    // The daemon's VAPID public key (base64url of its 65-byte point), which browsers subscribe
    // with; empty when push is off. Set once, before serving.
    std::string push_public_key;
    // What the pieces installed into the agents present on the agent channel (<data>/agents/secret);
    // empty: the channel answers nobody. Set once, before serving.
    std::string channel_secret;
    // Where the daemon's pieces for the agents go and what they run: the user's home, the data
    // folder and the daemon's own program.
    std::filesystem::path home;
    std::filesystem::path data_dir;
    std::filesystem::path program;
};
