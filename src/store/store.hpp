#pragma once
// SQLite connection, statement and pool wrappers for the local store (and read-only opens of
// other programs' databases).
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/result.hpp"

namespace store {

using util::Error;
using util::Result;

// The store's error text for a failed SQLite call.
std::string error_text(sqlite3* db, int rc);
// The same as an error value: Busy, Corrupt or Database, with the extended result code, naming
// the statement that failed (its SQL, or what was done) when there is one.
Error db_error(sqlite3* db, int rc, std::string_view statement = {});

struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
struct DbDeleter {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;
using DbPtr = std::unique_ptr<sqlite3, DbDeleter>;

// A prepared statement in use. Cached statements are reset and unbound when this goes away.
class Statement {
public:
    // `in_use`, for a cached statement, is the cache's mark that this object holds it.
    Statement(sqlite3* db, sqlite3_stmt* stmt, StmtPtr owned = nullptr, bool* in_use = nullptr);
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::optional<std::string>& text);
    Statement& bind(int index, std::int64_t value);
    Statement& bind_null(int index);

    // true: a row is available; false: done.
    Result<bool> step();
    // Runs to completion; returns the number of changed rows.
    Result<int> run();

    int column_count() const;
    int column_index(std::string_view name) const;  // -1 when absent
    int column_type(int i) const;
    std::optional<std::string> column_text(int i) const;  // nullopt for NULL
    std::int64_t column_int64(int i) const;
    double column_double(int i) const;

    sqlite3_stmt* raw() const { return stmt_; }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    StmtPtr owned_;
    bool* in_use_ = nullptr;
    int bind_rc_ = SQLITE_OK;
};

class Connection {
public:
    // Opens with the given flags and busy timeout.
    static Result<std::unique_ptr<Connection>> open(const std::string& path, int flags,
                                                    std::chrono::milliseconds busy_timeout,
                                                    std::size_t statement_cache = 0);

    // A statement from the cache (prepared on first use).
    Result<Statement> prepare(std::string_view sql);
    // A one-off statement, not cached.
    Result<Statement> prepare_uncached(std::string_view sql);
    util::Status execute(std::string_view sql);
    bool ping();
    sqlite3* handle() const { return db_.get(); }

    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point last_used;

private:
    DbPtr db_;
    std::size_t cache_limit_ = 0;
    std::list<std::string> lru_;
    struct Cached {
        StmtPtr stmt;
        std::list<std::string>::iterator age;
        bool in_use = false;  // a live Statement holds it: it may be neither handed out again nor freed
    };
    std::unordered_map<std::string, Cached> cache_;
};

struct PoolOptions {
    std::size_t max_connections = 10;
    std::chrono::milliseconds acquire_timeout{30000};
    std::chrono::milliseconds busy_timeout{5000};
    std::chrono::milliseconds idle_timeout{10 * 60 * 1000};
    std::chrono::milliseconds max_lifetime{30 * 60 * 1000};
    std::size_t statement_cache = 100;
};

class Pool;

// A connection borrowed from the pool, returned when this goes away.
class Lease {
public:
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn);
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection* operator->() const { return conn_.get(); }
    Connection& operator*() const { return *conn_; }

private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
public:
    // Opens one connection at once so that an unusable file is reported now.
    static Result<std::shared_ptr<Pool>> open(const std::string& path, PoolOptions options = {});

    // Waits up to the acquire timeout, serving waiters in arrival order: a connection given back
    // goes to the longest waiter, never to a caller that came later.
    Result<Lease> acquire();
    // One statement on a borrowed connection, returning the number of changed rows.
    Result<int> execute(std::string_view sql);
    // A number that changes whenever any connection, of this process or another, commits to the
    // file. Never waits for a lock: nullopt when the file cannot be read at once.
    std::optional<std::int64_t> data_version();
    // How many callers wait for a connection now.
    std::size_t waiting();

    Pool(std::string path, PoolOptions options);

private:
    friend class Lease;
    // A caller waiting for its turn, served by whoever gives a connection back or frees a slot.
    struct Waiter {
        std::condition_variable turn;
        std::unique_ptr<Connection> conn;  // handed over
        bool may_open = false;             // a slot of its own: it opens a connection
    };

    void release(std::unique_ptr<Connection> conn);
    Result<std::unique_ptr<Connection>> connect();
    // With the lock held: a connection to the first waiter, or to the idle list when none waits;
    // without a connection, a slot freed (one fewer open).
    void hand_on(std::unique_ptr<Connection> conn);
    // Without the lock: the lease of a taken connection, or of a slot to open one in.
    Result<Lease> lease(std::unique_ptr<Connection> conn);

    std::string path_;
    PoolOptions options_;
    std::mutex mutex_;
    std::deque<std::unique_ptr<Connection>> idle_;
    std::size_t open_ = 0;             // connections open or being opened
    std::deque<Waiter*> waiters_;      // in arrival order

    // A read-only connection of its own that only asks for the data version.
    std::mutex watch_mutex_;
    std::unique_ptr<Connection> watch_;
};

}  // namespace store
