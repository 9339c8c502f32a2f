/*
 * Runs SQL through SQLite and shares a limited number of connections between threads. A caller
 * acquires a Lease, prepares a Statement on its connection, binds values and steps through the
 * rows; the destructors then give the statement back to the connection's cache and the connection
 * back to the pool. A Statement must therefore go before the Lease it came from. The pool's mutex
 * guards the idle list, the count of open connections and the queue of waiters, and is released
 * before a connection is opened or tested.
 */
#include "store.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace store {

// With a handle the text is that of the connection's latest failure, so it must be read before
// another call on it. Without one, only the code speaks: 5 gives "(5) database is locked".
std::string error_text(sqlite3* db, int rc) {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    return fmt::format("error returned from database: ({}) {}", code, msg ? msg : "unknown error");
}

namespace {

// A statement's text as one line (schema statements span several), shortened where long.
std::string statement_name(std::string_view sql) {
    constexpr std::size_t kLongest = 200;
    std::string out;
    bool space = false;
    for (char c : sql) {
        bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
        if (blank) {
            // A run of blanks becomes one space, written only when another character follows, and
            // leading blanks vanish: "  SELECT\n  1 " becomes "SELECT 1".
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
        if (out.size() > kLongest) return out.substr(0, kLongest) + "...";
    }
    return out;
}

std::string statement_name(sqlite3_stmt* stmt) {
    const char* sql = stmt ? sqlite3_sql(stmt) : nullptr;
    return sql ? statement_name(sql) : std::string();
}

}  // namespace

Error db_error(sqlite3* db, int rc, std::string_view statement) {
    int code = db ? sqlite3_extended_errcode(db) : rc;
    return Error{error_text(db, rc), code, statement_name(statement)};
}

// --- Statement ---

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, StmtPtr owned, bool* in_use)
    : db_(db), stmt_(stmt), owned_(std::move(owned)), in_use_(in_use) {
    if (in_use_) *in_use_ = true;
}

Statement::Statement(Statement&& o) noexcept
    : db_(o.db_), stmt_(o.stmt_), owned_(std::move(o.owned_)), in_use_(o.in_use_), bind_rc_(o.bind_rc_) {
    // The emptied object's destructor must neither reset the statement nor clear the mark, as the
    // new object still uses both.
    o.stmt_ = nullptr;
    o.in_use_ = nullptr;
}

Statement::~Statement() {
    // A cached statement outlives this object. Resetting does not remove bound values, so both
    // calls are needed to keep them from the next user; an owned statement is simply finalized by
    // its pointer.
    if (stmt_ && !owned_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    if (in_use_) *in_use_ = false;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may go away before the
    // statement runs. Parameter indexes start at 1.
    int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    // The first failure is kept, so that calls can be chained and step reports it.
    if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
    return *this;
}

Statement& Statement::bind_null(int index) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
    return *this;
}

Result<bool> Statement::step() {
    // The statement does not run with a value missing. No handle is passed, because the
    // connection's latest message may belong to a later call than the failed bind.
    if (bind_rc_ != SQLITE_OK) return db_error(nullptr, bind_rc_, statement_name(stmt_));
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return db_error(db_, rc, statement_name(stmt_));
}

Result<int> Statement::run() {
    for (;;) {
        auto r = step();
        if (!r) return r.error();
        if (!*r) break;
    }
    // Only INSERT, UPDATE and DELETE set this count; after another kind of statement it still
    // holds the earlier number.
    return sqlite3_changes(db_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

int Statement::column_index(std::string_view name) const {
    int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i) {
        const char* c = sqlite3_column_name(stmt_, i);
        if (c && name == c) return i;
    }
    return -1;
}

int Statement::column_type(int i) const { return sqlite3_column_type(stmt_, i); }

std::optional<std::string> Statement::column_text(int i) const {
    // An index of -1, which column_index gives for an absent name, reads as NULL here.
    if (i < 0 || sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    // Asked for after the text, since reading the text may convert the value and change its
    // length. Using the length also keeps zero bytes inside the text.
    int n = sqlite3_column_bytes(stmt_, i);
    return std::string(p ? p : "", p ? static_cast<std::size_t>(n) : 0);
}

std::int64_t Statement::column_int64(int i) const { return sqlite3_column_int64(stmt_, i); }
double Statement::column_double(int i) const { return sqlite3_column_double(stmt_, i); }

// --- Connection ---

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path, int flags,
                                                     std::chrono::milliseconds busy_timeout,
                                                     std::size_t statement_cache) {
    sqlite3* raw = nullptr;
    // A connection is used by one thread at a time (the pool hands it out whole), so SQLite's
    // per-call locking is not needed.
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    // SQLite usually gives a handle even when opening fails, so it is owned before the result is
    // checked; the error text is still read before the handle closes.
    DbPtr db(raw);
    if (rc != SQLITE_OK) return db_error(raw, rc);
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count()));
    auto conn = std::make_unique<Connection>();
    conn->db_ = std::move(db);
    conn->cache_limit_ = statement_cache;
    conn->created = conn->last_used = std::chrono::steady_clock::now();
    return conn;
}

Result<Statement> Connection::prepare_uncached(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    StmtPtr stmt(raw);
    if (rc != SQLITE_OK) return db_error(db_.get(), rc, sql);
    // Text holding only blanks or comments prepares without an error but yields no statement.
    if (!raw) return Error{"error returned from database: empty statement", SQLITE_MISUSE, statement_name(sql)};
    // Taken before the move: the order in which arguments are evaluated is not fixed, and the
    // owner could already be empty.
    sqlite3_stmt* s = stmt.get();
    return Statement(db_.get(), s, std::move(stmt));
}

Result<Statement> Connection::prepare(std::string_view sql) {
    if (cache_limit_ == 0) return prepare_uncached(sql);
    std::string key(sql);
    auto it = cache_.find(key);
    if (it != cache_.end()) {
        // Held by another live Statement (the same text used twice at once): a copy of its own.
        if (it->second.in_use) return prepare_uncached(sql);
        // splice moves the entry to the front without invalidating the iterator kept in age.
        lru_.splice(lru_.begin(), lru_, it->second.age);
        return Statement(db_.get(), it->second.stmt.get(), nullptr, &it->second.in_use);
    }
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                &raw, nullptr);
    StmtPtr stmt(raw);
    if (rc != SQLITE_OK) return db_error(db_.get(), rc, sql);
    if (!raw) return Error{"error returned from database: empty statement", SQLITE_MISUSE, statement_name(sql)};
    if (cache_.size() >= cache_limit_) {
        // The oldest statement nobody holds makes room; freeing a held one would leave its
        // Statement pointing at freed memory. When all are held, this one stays out of the cache.
        auto victim = std::find_if(lru_.rbegin(), lru_.rend(), [&](const std::string& k) { return !cache_.at(k).in_use; });
        if (victim == lru_.rend()) return Statement(db_.get(), raw, std::move(stmt));
        // The map entry goes first, because its key is read from the list entry that the next line
        // erases.
        cache_.erase(*victim);
        lru_.erase(std::next(victim).base());
    }
    lru_.push_front(key);
    auto& slot = cache_[key];
    slot.stmt = std::move(stmt);
    slot.age = lru_.begin();
    // References to map elements survive rehashing, so this pointer to the mark holds while other
    // statements are added.
    return Statement(db_.get(), slot.stmt.get(), nullptr, &slot.in_use);
}

util::Status Connection::execute(std::string_view sql) {
    auto stmt = prepare_uncached(sql);
    if (!stmt) return stmt.error();
    auto r = stmt->run();
    if (!r) return r.error();
    return util::success();
}

bool Connection::ping() { return sqlite3_exec(db_.get(), "", nullptr, nullptr, nullptr) == SQLITE_OK; }

// --- Pool ---

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Lease::~Lease() {
    if (pool_ && conn_) pool_->release(std::move(conn_));
}

Pool::Pool(std::string path, PoolOptions options) : path_(std::move(path)), options_(options) {}

Result<std::unique_ptr<Connection>> Pool::connect() {
    auto conn = Connection::open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, options_.busy_timeout,
                                 options_.statement_cache);
    if (!conn) return conn.error();
    // Foreign key enforcement is a setting of the connection, not of the file, so each new
    // connection has to turn it on.
    if (auto fk = (*conn)->execute("PRAGMA foreign_keys = ON"); !fk) return fk.error();
    return std::move(conn).value();
}

Result<std::shared_ptr<Pool>> Pool::open(const std::string& path, PoolOptions options) {
    auto pool = std::make_shared<Pool>(path, options);
    auto first = pool->connect();
    if (!first) return first.error();
    // A file that is not a database only shows on first read.
    if (auto check = (*first)->execute("SELECT count(*) FROM sqlite_master"); !check) return check.error();
    pool->idle_.push_back(std::move(first).value());
    pool->open_ = 1;
    // Without it answers are simply never reused.
    if (auto watch = Connection::open(path, SQLITE_OPEN_READONLY, std::chrono::milliseconds(0), 1))
        pool->watch_ = std::move(watch).value();
    return pool;
}

Result<Lease> Pool::acquire() {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + options_.acquire_timeout;
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
        // Drop idle connections that are too old or idle too long.
        auto now = clock::now();
        // Connections return at the back and leave from the front, so the front one has been idle
        // longest. The check repeats until the front one passes, and that is the one handed out.
        while (!idle_.empty() && (now - idle_.front()->created > options_.max_lifetime ||
                                  now - idle_.front()->last_used > options_.idle_timeout)) {
            idle_.pop_front();
            --open_;
        }
        if (!idle_.empty()) {
            auto conn = std::move(idle_.front());
            idle_.pop_front();
            lock.unlock();
            return lease(std::move(conn));
        }
        if (open_ < options_.max_connections) {
            // The slot is counted before the lock is released, so that others cannot exceed the
            // limit while this connection is being opened.
            ++open_;
            lock.unlock();
            return lease(nullptr);
        }
    }
    // Behind the callers already waiting: whoever gives a connection back hands it to the first.
    Waiter me;
    waiters_.push_back(&me);
    // The condition is tested again at the deadline, so a connection handed over at the last
    // moment is used, not lost. On a real timeout the entry must leave the queue, since it points
    // to this function's local variable.
    if (!me.turn.wait_until(lock, deadline, [&] { return me.conn || me.may_open; })) {
        std::erase(waiters_, &me);
        return Error{"pool timed out while waiting for an open connection", SQLITE_BUSY, "acquire a connection"};
    }
    auto conn = std::move(me.conn);
    lock.unlock();
    return lease(std::move(conn));
}

// The caller's slot is already counted in open_. If opening fails, the slot is given up and the
// next waiter may try. The mutex must not be held here, as that path locks it.
Result<Lease> Pool::lease(std::unique_ptr<Connection> conn) {
    if (conn && !conn->ping()) conn.reset();  // a broken one is replaced in its slot
    if (!conn) {
        auto fresh = connect();
        if (!fresh) {
            std::lock_guard lock(mutex_);
            --open_;
            hand_on(nullptr);
            return fresh.error();
        }
        conn = std::move(fresh).value();
    }
    conn->last_used = std::chrono::steady_clock::now();
    return Lease(shared_from_this(), std::move(conn));
}

void Pool::hand_on(std::unique_ptr<Connection> conn) {
    if (waiters_.empty()) {
        if (conn) idle_.push_back(std::move(conn));
        return;
    }
    Waiter* first = waiters_.front();
    waiters_.pop_front();
    if (conn) {
        first->conn = std::move(conn);
    } else {
        // The caller has already taken the closed connection off the count, so the slot is claimed
        // again for the waiter: with a limit of 10, open_ goes from 10 to 9 and back to 10.
        ++open_;
        first->may_open = true;
    }
    // Notified while the lock is held: once it is released, the waiter may return and destroy the
    // condition variable.
    first->turn.notify_one();
}

void Pool::release(std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mutex_);
    conn->last_used = std::chrono::steady_clock::now();
    // With the default limit of 30 minutes, a connection opened 31 minutes ago is closed here, and
    // its slot passes on instead.
    if (conn->last_used - conn->created > options_.max_lifetime) {
        conn.reset();
        --open_;
        hand_on(nullptr);
    } else {
        hand_on(std::move(conn));
    }
}

Result<int> Pool::execute(std::string_view sql) {
    auto lease = acquire();
    if (!lease) return lease.error();
    auto stmt = (*lease)->prepare_uncached(sql);
    if (!stmt) return stmt.error();
    return stmt->run();
}

std::size_t Pool::waiting() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

std::optional<std::int64_t> Pool::data_version() {
    std::lock_guard lock(watch_mutex_);
    if (!watch_) return std::nullopt;
    // This number changes only for commits made by other connections, hence a separate one that
    // never writes. Values can be compared only while they come from the same connection.
    auto stmt = watch_->prepare("PRAGMA data_version");
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return stmt->column_int64(0);
}

}  // namespace store
