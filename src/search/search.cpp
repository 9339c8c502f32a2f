#include "search/search.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <numeric>

#include <simdjson.h>

#include "agents/agent.hpp"
#include "logging.hpp"
#include "platform/child_process.hpp"
#include "platform/executable.hpp"
#include "platform/memory.hpp"
#include "search/matcher.hpp"
#include "util/blocking.hpp"
#include "util/home.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace search {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGrep = "/usr/bin/grep";
// Generous for ripgrep over years of logs; a tool still running then is taken to hang.
constexpr std::chrono::seconds kToolTimeLimit{30};
constexpr std::string_view kEllipsisJoin = " \xE2\x80\xA6 ";

// The last component of a path as a path library names it: trailing separators and "."
// components do not count; none for "", "/", "." or a path ending in "..".
std::optional<std::string_view> file_name(std::string_view p) {
    for (;;) {
        while (!p.empty() && p.back() == '/') p.remove_suffix(1);
        if (p.size() >= 2 && p.substr(p.size() - 2) == "/.") {
            p.remove_suffix(2);
            continue;
        }
        break;
    }
    if (p == ".") return std::nullopt;
    auto slash = p.rfind('/');
    auto name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "..") return std::nullopt;
    return name;
}

// The name without its last extension; a leading dot does not start an extension.
std::string_view file_stem(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

const char* last_newline(const char* p, std::size_t n) { return platform::find_last_byte(p, '\n', n); }

// Memory for reading logs, kept across the files of one search so that each file costs
// neither its size in memory nor fresh pages. Ends with the zeroed padding the JSON parser
// reads ahead into.
struct ReadBuffer {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
};

// Reads a file in blocks of whole lines through a ReadBuffer.
class LineBlocks {
public:
    LineBlocks(int fd, ReadBuffer& buf) : fd_(fd), buf_(buf) {
        if (buf_.capacity == 0) grow(kInitial);
    }

    // The next run of complete lines (ending with "\n", or the last line at the end of the
    // file); valid until the next call. nullopt at the end or on a read error (see failed()).
    std::optional<std::string_view> next() {
        for (;;) {
            char* data = buf_.data.get();
            if (scanned_ < end_) {
                const char* nl = last_newline(data + scanned_, end_ - scanned_);
                scanned_ = end_;
                if (nl) {
                    std::size_t stop = static_cast<std::size_t>(nl - data) + 1;
                    std::string_view block(data + begin_, stop - begin_);
                    begin_ = stop;
                    return block;
                }
            }
            if (eof_) {
                if (begin_ == end_) return std::nullopt;
                std::string_view tail(data + begin_, end_ - begin_);
                begin_ = end_;
                return tail;
            }
            if (begin_ > 0) {
                std::memmove(data, data + begin_, end_ - begin_);
                end_ -= begin_;
                scanned_ = end_;
                begin_ = 0;
            }
            if (end_ == buf_.capacity) grow(buf_.capacity * 2);  // one line longer than the buffer
            ssize_t n = ::read(fd_, buf_.data.get() + end_, buf_.capacity - end_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failed_ = true;
                return std::nullopt;
            }
            if (n == 0) eof_ = true;
            end_ += static_cast<std::size_t>(n);
        }
    }
    bool failed() const { return failed_; }

private:
    static constexpr std::size_t kInitial = 1 << 20;

    // Keeps the unread bytes, moved to the front.
    void grow(std::size_t capacity) {
        auto next = std::make_unique_for_overwrite<char[]>(capacity + simdjson::SIMDJSON_PADDING);
        if (end_ > begin_) std::memcpy(next.get(), buf_.data.get() + begin_, end_ - begin_);
        end_ -= begin_;
        scanned_ = end_;
        begin_ = 0;
        std::memset(next.get() + capacity, 0, simdjson::SIMDJSON_PADDING);
        buf_.data = std::move(next);
        buf_.capacity = capacity;
    }

    int fd_;
    ReadBuffer& buf_;
    std::size_t begin_ = 0, end_ = 0, scanned_ = 0;
    bool eof_ = false, failed_ = false;
};

// One search's reusable pieces: the query, its matcher and a JSON parser.
class Examiner {
public:
    explicit Examiner(std::string_view q) : q_(q), matcher_(q) {}

    std::optional<SearchResult> examine(const std::string& path, models::AgentType agent) {
        const agents::LogFormat* format = agents::of(agent).log;
        if (!format) return std::nullopt;
        // Non-blocking open: a FIFO named like a log must not stall the search.
        util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!fd) return std::nullopt;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        auto name = file_name(path);
        if (!name) return std::nullopt;

        SearchResult r;
        r.id = util::to_utf8_lossy(file_stem(*name));
        r.agent_type = agent;
        std::optional<std::string> title;
        std::vector<std::string> excerpts;
        bool failed = false;

        // The whole file must be UTF-8, so blocks after the second excerpt are still checked.
        LineBlocks blocks(fd.get(), buffer_);
        while (auto block = blocks.next()) {
            if (!simdjson::validate_utf8(block->data(), block->size())) return std::nullopt;
            if (excerpts.size() >= 2) continue;
            matcher_.for_each_matching_line(*block, [&](std::string_view line) {
                simdjson::dom::element doc;
                // The file buffer carries the padding, so the line is parsed in place.
                if (parser_.parse(line.data(), line.size(), false).get(doc) != simdjson::SUCCESS) {
                    failed = true;
                    return false;
                }
                agents::SearchLine found;
                format->search(doc, found);
                if (found.bad) {
                    failed = true;
                    return false;
                }
                if (found.names_cwd) r.cwd = std::move(found.cwd);
                if (found.id) r.id = std::move(*found.id);
                if (found.names_title) title = std::move(found.title);
                if (found.text && matcher_.contains(*found.text)) excerpts.push_back(snippet(*found.text, q_));
                return excerpts.size() < 2;
            });
            if (failed) return std::nullopt;
        }
        if (blocks.failed()) return std::nullopt;
        if (failed || excerpts.empty()) return std::nullopt;

        if (title) {
            r.session_name = std::move(*title);
        } else if (auto dir = r.cwd ? file_name(*r.cwd) : std::nullopt) {
            r.session_name = util::to_utf8_lossy(*dir);
        } else {
            r.session_name = std::string(models::to_string(agent)) + " session";
        }
        r.snippet = excerpts[0];
        for (std::size_t i = 1; i < excerpts.size(); ++i) {
            r.snippet += kEllipsisJoin;
            r.snippet += excerpts[i];
        }
        r.file_path = path;
        return r;
    }

private:
    std::string_view q_;
    Matcher matcher_;
    simdjson::dom::parser parser_;
    ReadBuffer buffer_;
};

}  // namespace

nlohmann::json to_json(const SearchResult& r) {
    auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    return {{"id", r.id},
            {"agentType", std::string(models::to_string(r.agent_type))},
            {"sessionName", r.session_name},
            {"cwd", opt(r.cwd)},
            {"snippet", r.snippet},
            {"filePath", opt(r.file_path)}};
}

std::size_t effective_limit(std::optional<std::uint64_t> limit) {
    std::uint64_t v = limit.value_or(50);
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(v, 1, 100));
}

std::string snippet(std::string_view text, std::string_view q) {
    std::string lower_text = util::to_lower_unicode(text);
    std::string lower_q = util::to_lower_unicode(q);
    std::size_t pos = lower_text.find(lower_q);
    if (pos == std::string::npos) pos = 0;
    std::size_t start = pos >= 90 ? pos - 90 : 0;
    std::size_t end = std::min(text.size(), pos + q.size() + 140);
    // The offsets come from the lower-cased text; where folding changed lengths they may not
    // fit the original, and then the whole text stands.
    std::string out = start <= end && util::is_char_boundary(text, start) && util::is_char_boundary(text, end)
                          ? std::string(text.substr(start, end - start))
                          : std::string(text);
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}

std::string choose_tool(const std::vector<fs::path>& candidates) {
    for (const auto& c : candidates) {
        struct stat st {};
        if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return c.string();
    }
    return std::string(kGrep);
}

std::vector<fs::path> tool_candidates() {
    std::vector<fs::path> out;
    if (auto exe = platform::current_executable()) out.push_back(exe->parent_path() / "mosswell-search");
    out.emplace_back("/opt/homebrew/bin/rg");
    out.emplace_back("/usr/local/bin/rg");
    out.emplace_back("/usr/bin/rg");
    return out;
}

std::vector<std::string> tool_arguments(std::string_view tool, const std::string& q, const std::string& root) {
    if (tool == kGrep) {
        // Recursive, case-insensitive, names only, *.jsonl only; "-e" keeps a q starting with
        // "-" a pattern, and extended syntax is the nearest to ripgrep's.
        return {"-r", "-i", "-l", "-E", "--include=*.jsonl", "-e", q, "--", root};
    }
    return {"-i", "-l", "--glob=*.jsonl", "--", q, root};
}

std::optional<SearchResult> examine(const std::string& path, models::AgentType agent, std::string_view q) {
    Examiner examiner(q);
    return examiner.examine(path, agent);
}

void sort_results(std::vector<SearchResult>& results) {
    std::vector<std::string> keys;
    keys.reserve(results.size());
    for (const auto& r : results) keys.push_back(util::to_lower_unicode(r.session_name));
    std::vector<std::size_t> order(results.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<SearchResult> sorted;
    sorted.reserve(results.size());
    for (auto i : order) sorted.push_back(std::move(results[i]));
    results = std::move(sorted);
}

std::vector<SearchResult> search_in(const Environment& env, const std::string& q, std::size_t limit) {
    std::vector<SearchResult> results;
    if (!env.home) return results;
    struct Root {
        models::AgentType agent;
        fs::path path;
    };
    std::vector<Root> roots;
    for (const auto& agent : agents::all())
        if (agent.log && agent.log->search) roots.push_back({agent.type, *env.home / agent.log->folder});
    Examiner examiner(q);
    for (const auto& root : roots) {
        if (results.size() >= limit) continue;
        struct stat st {};
        if (::stat(root.path.c_str(), &st) != 0) continue;
        std::string tool = choose_tool(env.tool_candidates);
        // Candidates are examined as the tool prints them, while it goes on searching; what they
        // gave counts only once the tool has ended well.
        std::size_t budget = limit - results.size();
        std::vector<SearchResult> found;
        std::string pending;  // output after the last line end seen
        auto take = [&](std::string_view line) {
            --budget;
            if (auto r = examiner.examine(util::to_utf8_lossy(line), root.agent)) found.push_back(std::move(*r));
        };
        // A tool that hangs counts as missing once its time is up.
        auto status = platform::run_child(tool, tool_arguments(tool, q, root.path.string()), [&](std::string_view piece) {
            if (budget == 0) return;  // the rest is only drained
            pending.append(piece);
            std::string_view text = pending;
            std::size_t start = 0, nl;
            while (budget > 0 && (nl = text.find('\n', start)) != std::string_view::npos) {
                std::string_view line = text.substr(start, nl - start);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                take(line);
                start = nl + 1;
            }
            pending.erase(0, start);
        }, kToolTimeLimit);
        if (!status && status.error().code == ETIMEDOUT)
            logging::warn("mosswell_daemon::search", "search program did not finish", {{"error", status.error().describe()}});
        if (!status || (*status != 0 && *status != 1)) continue;
        if (budget > 0 && !pending.empty()) take(pending);  // a last line without "\n"
        for (auto& r : found) results.push_back(std::move(r));
    }
    sort_results(results);
    if (results.size() > limit) results.resize(limit);
    return results;
}

std::vector<SearchResult> search_blocking(const std::string& q, std::size_t limit) {
    Environment env{util::home_dir(), tool_candidates()};
    return search_in(env, q, limit);
}

boost::asio::awaitable<std::vector<SearchResult>> search(boost::asio::thread_pool& pool, const std::string& q,
                                                         std::size_t limit) {
    auto work = [&]() -> std::vector<SearchResult> {
        try {
            return search_blocking(q, limit);
        } catch (const std::exception& e) {  // out of memory on a huge log, for one
            logging::warn("mosswell_daemon::search", "search failed", {{"error", e.what()}});
            return {};
        }
    };
    co_return co_await util::run_blocking(pool, work);
}

}  // namespace search
