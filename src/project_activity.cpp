#include "project_activity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <latch>
#include <set>
#include <thread>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <git2.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "util/blocking.hpp"
#include "util/home.hpp"
#include "util/text.hpp"

namespace project_activity {

namespace fs = std::filesystem;
using std::chrono::sys_days;

// ---------------------------------------------------------------------------------------------
// Discovery

namespace {

bool has_jsonl_extension(const fs::path& p) { return p.filename().extension() == ".jsonl"; }

struct DirId {
    dev_t dev;
    ino_t ino;
    bool operator<(const DirId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

void walk_codex(const fs::path& dir, std::vector<DiscoveredFile>& out, std::set<DirId>& ancestors) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return;
    DirId id{st.st_dev, st.st_ino};
    // A link to a directory we are already inside would recurse without end.
    if (!ancestors.insert(id).second) return;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code type_ec;
            if (it->is_directory(type_ec)) {
                walk_codex(it->path(), out, ancestors);
            } else if (has_jsonl_extension(it->path())) {
                out.push_back({it->path(), std::string(kCodex)});
            }
        }
    }
    ancestors.erase(id);
}

}  // namespace

void discover_claude(const fs::path& projects_dir, std::vector<DiscoveredFile>& out) {
    std::error_code ec;
    fs::directory_iterator it(projects_dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        std::error_code type_ec;
        if (!it->is_directory(type_ec)) continue;
        std::error_code sub_ec;
        fs::directory_iterator sub(it->path(), sub_ec);
        if (sub_ec) continue;
        for (; sub != fs::directory_iterator(); sub.increment(sub_ec)) {
            if (sub_ec) break;
            if (has_jsonl_extension(sub->path())) out.push_back({sub->path(), std::string(kClaude)});
        }
    }
}

void discover_codex(const fs::path& dir, std::vector<DiscoveredFile>& out) {
    std::set<DirId> ancestors;
    walk_codex(dir, out, ancestors);
}

// ---------------------------------------------------------------------------------------------
// Reading lines

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

// Hands out lines in place from a large buffer that always keeps the padding the JSON parser
// may read past the end of a line. The buffer grows only for a line longer than itself.
class LineReader {
public:
    enum class Status { Line, End, Error };

    LineReader(int fd, std::uint64_t position, std::size_t capacity)
        : fd_(fd), buf_(capacity + simdjson::SIMDJSON_PADDING), file_pos_(position) {}

    // Line: `line` holds one line with its "\n". End: `line` holds what follows the last "\n".
    Status next(std::string_view& line) {
        for (;;) {
            if (searched_ < end_) {
                const char* base = buf_.data();
                const void* nl = std::memchr(base + searched_, '\n', end_ - searched_);
                if (nl) {
                    std::size_t stop = static_cast<const char*>(nl) - base + 1;
                    line = std::string_view(base + begin_, stop - begin_);
                    begin_ = searched_ = stop;
                    return Status::Line;
                }
                searched_ = end_;
            }
            if (eof_) {
                line = std::string_view(buf_.data() + begin_, end_ - begin_);
                begin_ = searched_ = end_;
                return Status::End;
            }
            if (begin_ > 0) {
                std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
                file_pos_ += begin_;
                end_ -= begin_;
                searched_ -= begin_;
                begin_ = 0;
            }
            if (end_ == capacity()) buf_.resize(capacity() * 2 + simdjson::SIMDJSON_PADDING);
            ssize_t n;
            do {
                n = ::read(fd_, buf_.data() + end_, capacity() - end_);
            } while (n < 0 && errno == EINTR);
            if (n < 0) return Status::Error;
            if (n == 0)
                eof_ = true;
            else
                end_ += static_cast<std::size_t>(n);
        }
    }

    // File position just after the last line handed out.
    std::uint64_t position() const { return file_pos_ + begin_; }

private:
    std::size_t capacity() const { return buf_.size() - simdjson::SIMDJSON_PADDING; }

    int fd_;
    std::vector<char> buf_;
    std::uint64_t file_pos_;
    std::size_t begin_ = 0, end_ = 0, searched_ = 0;
    bool eof_ = false;
};

constexpr std::size_t kScanBuffer = 1 << 20;
constexpr std::size_t kHeadBuffer = 64 << 10;
constexpr int kCwdLines = 32;

// The parts of one log line the counters depend on.
struct LineFacts {
    std::optional<std::string_view> timestamp;
    std::optional<std::string_view> type;
    bool has_tokens = false;
    std::uint64_t input = 0, output = 0, cache = 0;
};

// Only an integer from 0 to 2^64-1 counts.
std::uint64_t token_value(simdjson::simdjson_result<simdjson::dom::element> v) {
    if (v.error()) return 0;
    auto e = v.value_unsafe();
    switch (e.type()) {
        case simdjson::dom::element_type::UINT64: return e.get_uint64().value_unsafe();
        case simdjson::dom::element_type::INT64: {
            auto i = e.get_int64().value_unsafe();
            return i < 0 ? 0 : static_cast<std::uint64_t>(i);
        }
        default: return 0;
    }
}

std::uint64_t token_value(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        auto i = it->get<std::int64_t>();
        return i < 0 ? 0 : static_cast<std::uint64_t>(i);
    }
    return 0;
}

std::optional<std::string_view> string_member(simdjson::dom::object obj, std::string_view key) {
    std::string_view s;
    if (obj[key].get(s) != simdjson::SUCCESS) return std::nullopt;
    return s;
}

std::optional<std::string_view> string_member(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

// `codex` selects the token rule: Claude usage blocks or Codex token_count events.
bool facts_of(simdjson::dom::element doc, bool codex, LineFacts& f) {
    simdjson::dom::object obj;
    if (doc.get(obj) != simdjson::SUCCESS) return false;
    f.timestamp = string_member(obj, "timestamp");
    if (!f.timestamp) return true;
    f.type = string_member(obj, "type");
    if (!codex) {
        simdjson::dom::element usage;
        if (doc.at_pointer("/message/usage").get(usage) == simdjson::SUCCESS) {
            f.has_tokens = true;
            f.input = token_value(usage["input_tokens"]);
            f.output = token_value(usage["output_tokens"]);
            f.cache = token_value(usage["cache_read_input_tokens"]) + token_value(usage["cache_creation_input_tokens"]);
        }
    } else {
        std::string_view payload_type;
        simdjson::dom::element usage;
        if (doc.at_pointer("/payload/type").get(payload_type) == simdjson::SUCCESS && payload_type == "token_count" &&
            doc.at_pointer("/payload/info/total_token_usage").get(usage) == simdjson::SUCCESS) {
            f.has_tokens = true;
            f.input = token_value(usage["input_tokens"]);
            f.output = token_value(usage["output_tokens"]);
            f.cache = token_value(usage["cached_input_tokens"]);
        }
    }
    return true;
}

const nlohmann::json* json_at(const nlohmann::json& doc, std::initializer_list<const char*> path) {
    const nlohmann::json* cur = &doc;
    for (const char* key : path) {
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(key);
        if (it == cur->end()) return nullptr;
        cur = &*it;
    }
    return cur;
}

bool facts_of(const nlohmann::json& doc, bool codex, LineFacts& f) {
    if (!doc.is_object()) return false;
    f.timestamp = string_member(doc, "timestamp");
    if (!f.timestamp) return true;
    f.type = string_member(doc, "type");
    if (!codex) {
        if (auto usage = json_at(doc, {"message", "usage"})) {
            f.has_tokens = true;
            if (usage->is_object()) {
                f.input = token_value(*usage, "input_tokens");
                f.output = token_value(*usage, "output_tokens");
                f.cache = token_value(*usage, "cache_read_input_tokens") +
                          token_value(*usage, "cache_creation_input_tokens");
            }
        }
    } else {
        auto payload_type = json_at(doc, {"payload", "type"});
        auto usage = json_at(doc, {"payload", "info", "total_token_usage"});
        if (payload_type && payload_type->is_string() && *payload_type == "token_count" && usage) {
            f.has_tokens = true;
            if (usage->is_object()) {
                f.input = token_value(*usage, "input_tokens");
                f.output = token_value(*usage, "output_tokens");
                f.cache = token_value(*usage, "cached_input_tokens");
            }
        }
    }
    return true;
}

struct Libgit2 {
    Libgit2() { git_libgit2_init(); }
    ~Libgit2() { git_libgit2_shutdown(); }
    Libgit2(const Libgit2&) = delete;
    Libgit2& operator=(const Libgit2&) = delete;
};

struct RepoDeleter {
    void operator()(git_repository* r) const { git_repository_free(r); }
};

struct GitBuf {
    git_buf buf = GIT_BUF_INIT;
    GitBuf() = default;
    GitBuf(const GitBuf&) = delete;
    GitBuf& operator=(const GitBuf&) = delete;
    ~GitBuf() { git_buf_dispose(&buf); }
};

// The session's working directory, from the first lines of the file.
std::optional<std::string> find_cwd(const fs::path& path, bool codex, simdjson::dom::parser& parser) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return std::nullopt;
    LineReader reader(fd.get(), 0, kHeadBuffer);
    for (int n = 0; n < kCwdLines; ++n) {
        std::string_view line;
        auto status = reader.next(line);
        if (status == LineReader::Status::Error) return std::nullopt;
        if (status == LineReader::Status::End && line.empty()) return std::nullopt;
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!simdjson::validate_utf8(line.data(), line.size())) continue;

        simdjson::dom::element doc;
        if (parser.parse(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), false).get(doc) ==
            simdjson::SUCCESS) {
            std::string_view type, cwd;
            if (codex && doc["type"].get(type) == simdjson::SUCCESS && type == "session_meta") {
                if (doc.at_pointer("/payload/cwd").get(cwd) == simdjson::SUCCESS) return std::string(cwd);
                continue;
            }
            if (doc["cwd"].get(cwd) == simdjson::SUCCESS) return std::string(cwd);
            continue;
        }
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        auto type = string_member(j, "type");
        if (codex && type && *type == "session_meta") {
            auto cwd = json_at(j, {"payload", "cwd"});
            if (cwd && cwd->is_string()) return cwd->get<std::string>();
            continue;
        }
        if (auto cwd = string_member(j, "cwd")) return std::string(*cwd);
    }
    return std::nullopt;
}

}  // namespace

std::string project_path_for(const std::string& cwd) {
    if (cwd.find('\0') != std::string::npos) return cwd;
    Libgit2 lib;
    GitBuf found;
    if (git_repository_discover(&found.buf, cwd.c_str(), 1, nullptr) != 0) return cwd;
    git_repository* raw = nullptr;
    if (git_repository_open(&raw, found.buf.ptr) != 0) return cwd;
    std::unique_ptr<git_repository, RepoDeleter> repo(raw);
    const char* workdir = git_repository_workdir(repo.get());
    if (!workdir) return cwd;
    std::string top = util::to_utf8_lossy(workdir);
    while (!top.empty() && top.back() == '/') top.pop_back();
    return top;
}

std::optional<ScanResult> scan_file(const fs::path& path, std::string_view source, sys_days window_start,
                                    std::uint64_t start) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return std::nullopt;
    if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return std::nullopt;

    const bool codex = source == kCodex;
    simdjson::dom::parser parser;
    const auto cwd = find_cwd(path, codex, parser);
    std::optional<std::string> project;  // worked out at the first counted line

    ScanResult result;
    result.offset = start;
    LineReader reader(fd.get(), start, kScanBuffer);
    for (;;) {
        std::string_view line;
        auto status = reader.next(line);
        if (status == LineReader::Status::Error) return std::nullopt;
        if (status == LineReader::Status::End) {
            // A line still being written is left for a later pass, but its bytes must be text.
            if (!simdjson::validate_utf8(line.data(), line.size())) return std::nullopt;
            break;
        }
        result.offset = reader.position();

        if (!cwd) {
            if (!simdjson::validate_utf8(line.data(), line.size())) return std::nullopt;
            continue;
        }

        LineFacts facts;
        simdjson::dom::element doc;
        nlohmann::json fallback;
        auto error = parser.parse(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), false).get(doc);
        if (error == simdjson::SUCCESS) {
            if (!facts_of(doc, codex, facts)) continue;
        } else {
            if (!simdjson::validate_utf8(line.data(), line.size())) return std::nullopt;
            // Numbers beyond 64 bits are valid JSON that this parser refuses; they count as 0.
            fallback = nlohmann::json::parse(line, nullptr, false);
            if (fallback.is_discarded() || !facts_of(fallback, codex, facts)) continue;
        }
        if (!facts.timestamp) continue;
        auto ts = util::parse_rfc3339(*facts.timestamp);
        if (!ts) continue;
        auto day = std::chrono::floor<std::chrono::days>(*ts);
        if (day < window_start) continue;

        if (!project) project = project_path_for(*cwd);
        FileDay& entry = result.days[DayKey{*project, util::format_date(sys_days(day))}];
        if (facts.type) {
            if (codex ? *facts.type == "response_item" : (*facts.type == "user" || *facts.type == "assistant"))
                entry.messages += 1;
        }
        if (facts.has_tokens) {
            entry.input_tokens += facts.input;
            entry.output_tokens += facts.output;
            entry.cache_tokens += facts.cache;
        }
        if (!entry.last_activity || *ts > *entry.last_activity) entry.last_activity = *ts;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Indexing into the store

namespace {

constexpr const char* kSelectOffset = "SELECT offset FROM activity_file_state WHERE file_path = ?";
constexpr const char* kDeleteDays = "DELETE FROM activity_file_days WHERE file_path = ?";
constexpr const char* kUpsertDay =
    "INSERT INTO activity_file_days "
    "(file_path, project_path, date, messages, input_tokens, output_tokens, cache_tokens, last_activity) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(file_path, project_path, date) DO UPDATE SET "
    "messages = activity_file_days.messages + excluded.messages, "
    "input_tokens = activity_file_days.input_tokens + excluded.input_tokens, "
    "output_tokens = activity_file_days.output_tokens + excluded.output_tokens, "
    "cache_tokens = activity_file_days.cache_tokens + excluded.cache_tokens, "
    "last_activity = CASE WHEN excluded.last_activity > activity_file_days.last_activity "
    "THEN excluded.last_activity ELSE activity_file_days.last_activity END";
constexpr const char* kUpsertState =
    "INSERT INTO activity_file_state (file_path, size, offset, updated_at) "
    "VALUES (?, ?, ?, ?) "
    "ON CONFLICT(file_path) DO UPDATE SET size = excluded.size, offset = excluded.offset, "
    "updated_at = excluded.updated_at";
constexpr const char* kAggregate =
    "SELECT project_path, date, SUM(messages) AS messages, SUM(input_tokens) AS input_tokens, "
    "SUM(output_tokens) AS output_tokens, SUM(cache_tokens) AS cache_tokens, "
    "MAX(last_activity) AS last_activity "
    "FROM activity_file_days WHERE date >= ? GROUP BY project_path, date ORDER BY project_path, date";

// nullopt: no usable row. An error means the store could not answer.
util::Result<std::optional<std::int64_t>> read_stored_offset(store::Connection& conn, const std::string& key) {
    auto stmt = conn.prepare(kSelectOffset);
    if (!stmt) return stmt.error();
    stmt->bind(1, key);
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return std::optional<std::int64_t>{};
    int col = stmt->column_index("offset");
    if (col < 0 || stmt->column_type(col) != SQLITE_INTEGER) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{stmt->column_int64(col)};
}

using StoredOffsets = std::unordered_map<std::string, std::optional<std::int64_t>>;

// Every stored offset at once, read the same way as one at a time.
std::optional<StoredOffsets> read_all_offsets(store::Pool& db) {
    auto lease = db.acquire();
    if (!lease) return std::nullopt;
    auto stmt = (*lease)->prepare_uncached("SELECT file_path, offset FROM activity_file_state");
    if (!stmt) return std::nullopt;
    StoredOffsets out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::nullopt;
        if (!*row) return out;
        auto key = stmt->column_text(0);
        if (!key) continue;
        out[*key] = stmt->column_type(1) == SQLITE_INTEGER ? std::optional(stmt->column_int64(1)) : std::nullopt;
    }
}

// Rolls back unless committed.
class Transaction {
public:
    explicit Transaction(store::Connection& conn) : conn_(conn) { began_ = conn_.execute("BEGIN IMMEDIATE").ok(); }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        if (began_ && !done_) (void)conn_.execute("ROLLBACK");
    }
    bool began() const { return began_; }
    bool commit() {
        done_ = conn_.execute("COMMIT").ok();
        return done_;
    }

private:
    store::Connection& conn_;
    bool began_ = false;
    bool done_ = false;
};

// What one scan adds to the store: its day rows and its new offset, which land together or not
// at all, so an interrupted refresh can never count the same lines twice.
struct FileWrite {
    std::string key;
    std::uint64_t size = 0;
    ScanResult scan;
};

bool write_file_rows(store::Connection& conn, const FileWrite& w) {
    for (const auto& [k, day] : w.scan.days) {
        auto stmt = conn.prepare(kUpsertDay);
        if (!stmt) return false;
        stmt->bind(1, w.key).bind(2, k.first).bind(3, k.second);
        stmt->bind(4, static_cast<std::int64_t>(day.messages));
        stmt->bind(5, static_cast<std::int64_t>(day.input_tokens));
        stmt->bind(6, static_cast<std::int64_t>(day.output_tokens));
        stmt->bind(7, static_cast<std::int64_t>(day.cache_tokens));
        if (day.last_activity)
            stmt->bind(8, util::format_rfc3339_offset(*day.last_activity));
        else
            stmt->bind_null(8);
        if (!stmt->run()) return false;
    }
    auto stmt = conn.prepare(kUpsertState);
    if (!stmt) return false;
    stmt->bind(1, w.key)
        .bind(2, static_cast<std::int64_t>(w.size))
        .bind(3, static_cast<std::int64_t>(w.scan.offset))
        .bind(4, util::format_rfc3339_offset(util::now()));
    return stmt->run().ok();
}

// Several files share one commit (a commit costs a disk flush); each file sits in its own
// savepoint so that a failing statement drops only that file's writes.
void write_batch(store::Pool& db, const std::vector<FileWrite>& batch) {
    if (batch.empty()) return;
    auto lease = db.acquire();
    if (!lease) return;
    store::Connection& conn = **lease;
    Transaction tx(conn);
    if (!tx.began()) return;
    for (const auto& w : batch) {
        if (!conn.execute("SAVEPOINT file")) return;
        if (!write_file_rows(conn, w)) (void)conn.execute("ROLLBACK TO file");
        if (!conn.execute("RELEASE file")) return;
    }
    (void)tx.commit();
}

// Reads the stored offset, applies the shrink rule and scans. Nothing when there is nothing to
// write or the file is left for the next refresh.
std::optional<FileWrite> scan_for_index(store::Pool& db, const fs::path& path, std::string_view source,
                                        sys_days window_start, const StoredOffsets* known = nullptr) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    FileWrite w;
    w.size = static_cast<std::uint64_t>(st.st_size);
    w.key = util::to_utf8_lossy(path.native());

    std::uint64_t start = 0;
    {
        std::optional<store::Lease> lease;
        util::Result<std::optional<std::int64_t>> stored = std::optional<std::int64_t>{};
        if (known) {
            if (auto it = known->find(w.key); it != known->end()) stored = it->second;
        } else {
            auto l = db.acquire();
            if (!l) return std::nullopt;
            lease.emplace(std::move(*l));
            stored = read_stored_offset(**lease, w.key);
        }
        // Scanning from 0 here would add the whole file again on top of its rows.
        if (!stored) return std::nullopt;
        if (*stored) {
            start = **stored < 0 ? 0 : static_cast<std::uint64_t>(**stored);
            if (w.size < start) {
                if (!lease) {
                    auto l = db.acquire();
                    if (l) lease.emplace(std::move(*l));
                }
                if (!lease) return std::nullopt;
                if (auto stmt = (*lease)->prepare(kDeleteDays)) {
                    stmt->bind(1, w.key);
                    (void)stmt->run();
                }
                start = 0;
            }
            if (start == w.size) return std::nullopt;
        }
    }

    auto scan = scan_file(path, source, window_start, start);
    if (!scan) return std::nullopt;
    w.scan = std::move(*scan);
    return w;
}

constexpr std::size_t kFilesPerCommit = 128;

}  // namespace

void index_file_blocking(store::Pool& db, const fs::path& path, std::string_view source, sys_days window_start) {
    if (auto w = scan_for_index(db, path, source, window_start)) {
        std::vector<FileWrite> one;
        one.push_back(std::move(*w));
        write_batch(db, one);
    }
}

boost::asio::awaitable<void> index_file(std::shared_ptr<store::Pool> db, boost::asio::thread_pool& blocking,
                                        fs::path path, std::string source, sys_days window_start) {
    auto work = [&] { index_file_blocking(*db, path, source, window_start); };
    co_await util::run_blocking(blocking, work);
}

void index_files(store::Pool& db, boost::asio::thread_pool& blocking, const std::vector<DiscoveredFile>& files,
                 sys_days window_start) {
    // Files sharing a path text share rows: keep them together, in list order.
    std::vector<std::vector<std::size_t>> groups;
    {
        std::unordered_map<std::string, std::size_t> by_key;
        for (std::size_t i = 0; i < files.size(); ++i) {
            auto [it, fresh] = by_key.emplace(util::to_utf8_lossy(files[i].path.native()), groups.size());
            if (fresh) groups.emplace_back();
            groups[it->second].push_back(i);
        }
    }
    Libgit2 lib;  // once for the whole pass rather than once per file
    // One query instead of one per file; a failure leaves each file to its own query.
    const auto offsets = read_all_offsets(db);
    std::atomic<std::size_t> next{0};
    auto flush = [&](std::vector<FileWrite>& batch) noexcept {
        try {
            write_batch(db, batch);
        } catch (const std::exception&) {
        }
        batch.clear();
    };
    auto work = [&]() noexcept {
        std::vector<FileWrite> batch;
        for (;;) {
            std::size_t g = next.fetch_add(1);
            if (g >= groups.size()) break;
            // Files of one path text read each other's offset: each must see the last one written.
            if (groups[g].size() > 1) flush(batch);
            for (std::size_t i : groups[g]) {
                try {
                    const StoredOffsets* known = groups[g].size() == 1 && offsets ? &*offsets : nullptr;
                    if (auto w = scan_for_index(db, files[i].path, files[i].source, window_start, known))
                        batch.push_back(std::move(*w));
                } catch (const std::exception&) {
                    // Out of memory on one file must not stop the others.
                }
                if (batch.size() >= kFilesPerCommit || groups[g].size() > 1) flush(batch);
            }
        }
        flush(batch);
    };
    std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
    workers = std::min(workers, groups.size());
    if (workers <= 1) {
        work();
        return;
    }
    std::latch helpers_done(static_cast<std::ptrdiff_t>(workers - 1));
    for (std::size_t k = 1; k < workers; ++k)
        boost::asio::post(blocking, [&] {
            work();
            helpers_done.count_down();
        });
    work();
    helpers_done.wait();
}

// ---------------------------------------------------------------------------------------------
// Aggregation

std::string project_name_of(const std::string& project_path) {
    std::string_view last;
    bool normal = false;
    std::size_t i = 0;
    const std::string_view p = project_path;
    while (i < p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view part = p.substr(i, j - i);
        if (!part.empty() && part != ".") {
            last = part;
            normal = part != "..";
        } else if (part == "." && i == 0) {
            last = part;
            normal = false;
        }
        i = j + 1;
    }
    if (normal && util::is_valid_utf8(last)) return std::string(last);
    return project_path;
}

std::vector<ProjectActivity> read_aggregates_blocking(store::Pool& db, sys_days window_start) {
    struct Row {
        std::string date;
        std::int64_t messages, input, output, cache;
        std::optional<std::string> last_activity;
    };
    std::map<std::string, std::vector<Row>> groups;
    auto read = [&]() -> bool {
        auto lease = db.acquire();
        if (!lease) return false;
        auto stmt = (*lease)->prepare(kAggregate);
        if (!stmt) return false;
        stmt->bind(1, util::format_date(window_start));
        const int c_project = stmt->column_index("project_path"), c_date = stmt->column_index("date"),
                  c_messages = stmt->column_index("messages"), c_input = stmt->column_index("input_tokens"),
                  c_output = stmt->column_index("output_tokens"), c_cache = stmt->column_index("cache_tokens"),
                  c_last = stmt->column_index("last_activity");
        for (;;) {
            auto more = stmt->step();
            if (!more) return false;
            if (!*more) return true;
            auto project = stmt->column_text(c_project);
            auto date = stmt->column_text(c_date);
            if (!project || !date) return false;
            for (int c : {c_messages, c_input, c_output, c_cache})
                if (stmt->column_type(c) != SQLITE_INTEGER) return false;
            groups[*project].push_back(Row{*date, stmt->column_int64(c_messages), stmt->column_int64(c_input),
                                           stmt->column_int64(c_output), stmt->column_int64(c_cache),
                                           stmt->column_text(c_last)});
        }
    };
    if (!read()) return {};

    auto clamp = [](std::int64_t v) { return v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(v); };
    std::vector<ProjectActivity> out;
    out.reserve(groups.size());
    for (auto& [path, rows] : groups) {
        ProjectActivity p;
        p.project_path = path;
        std::map<std::string, ActivityDay> by_date;
        for (auto& r : rows) {
            ActivityDay d;
            d.date = r.date;
            d.messages = static_cast<std::uint32_t>(clamp(r.messages));
            d.input_tokens = clamp(r.input);
            d.output_tokens = clamp(r.output);
            d.cache_tokens = clamp(r.cache);
            by_date[r.date] = std::move(d);
            if (r.last_activity) {
                if (auto t = util::parse_rfc3339(*r.last_activity); t && (!p.last_activity || *t > *p.last_activity))
                    p.last_activity = *t;
            }
        }
        p.days.reserve(30);
        for (int i = 0; i < 30; ++i) {
            std::string date = util::format_date(window_start + std::chrono::days(i));
            auto it = by_date.find(date);
            ActivityDay d;
            if (it != by_date.end()) {
                d = std::move(it->second);
            } else {
                d.date = std::move(date);
            }
            p.total_messages += d.messages;
            p.total_tokens += d.input_tokens + d.output_tokens + d.cache_tokens;
            p.days.push_back(std::move(d));
        }
        p.project_name = project_name_of(path);
        out.push_back(std::move(p));
    }
    return out;
}

boost::asio::awaitable<std::vector<ProjectActivity>> read_aggregates(std::shared_ptr<store::Pool> db,
                                                                     boost::asio::thread_pool& blocking,
                                                                     sys_days window_start) {
    auto work = [&] { return read_aggregates_blocking(*db, window_start); };
    co_return co_await util::run_blocking(blocking, work);
}

std::vector<ProjectActivity> collect_blocking(store::Pool& db, boost::asio::thread_pool& blocking,
                                              const std::optional<fs::path>& home, sys_days today) {
    const sys_days window_start = today - std::chrono::days(29);
    if (!home) return {};
    std::vector<DiscoveredFile> files;
    discover_claude(*home / ".claude" / "projects", files);
    discover_codex(*home / ".codex" / "sessions", files);
    index_files(db, blocking, files, window_start);
    return read_aggregates_blocking(db, window_start);
}

boost::asio::awaitable<std::vector<ProjectActivity>> collect(std::shared_ptr<store::Pool> db,
                                                             std::shared_ptr<boost::asio::thread_pool> blocking) {
    const sys_days today = std::chrono::floor<std::chrono::days>(util::now());
    const auto home = util::home_dir();
    auto work = [&] { return collect_blocking(*db, *blocking, home, today); };
    co_return co_await util::run_blocking(*blocking, work);
}

boost::asio::awaitable<void> refresh(std::shared_ptr<store::Pool> db,
                                     std::shared_ptr<Shared<std::optional<std::vector<ProjectActivity>>>> cache,
                                     std::shared_ptr<std::atomic<bool>> refreshing,
                                     std::shared_ptr<boost::asio::thread_pool> blocking) {
    try {
        auto op = collect(db, blocking);
        auto summary = co_await std::move(op);
        cache->store(std::optional<std::vector<ProjectActivity>>(std::move(summary)));
    } catch (const std::exception&) {
        // Leave the summary absent so that a later request tries again.
    }
    refreshing->store(false);
}

}  // namespace project_activity
