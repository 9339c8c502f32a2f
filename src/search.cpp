#include "search.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <unicode/ucasemap.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <numeric>

#include <simdjson.h>

#include "platform/executable.hpp"
#include "platform/memory.hpp"
#include "util/blocking.hpp"
#include "util/child_process.hpp"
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

// Calls f(line) for each line: a line ends at "\n", a "\r" right before it is dropped, and a
// last line without "\n" counts. f returns false to stop.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const void* hit = std::memchr(text.data() + pos, '\n', text.size() - pos);
        std::size_t nl = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
        std::string_view line = text.substr(pos, nl - pos);
        if (hit && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = hit ? nl + 1 : text.size();
        if (!f(line)) return;
    }
}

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

bool is_ascii(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        unsigned long long w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ULL) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

// KELVIN SIGN and LATIN CAPITAL LETTER I WITH DOT ABOVE are the only characters beyond ASCII
// whose lower-case forms hold ASCII letters; without them ASCII folding finds an ASCII query
// exactly where full folding would.
bool may_fold_to_ascii(std::string_view s) {
    static constexpr std::string_view kelvin = "\xE2\x84\xAA", dotted_i = "\xC4\xB0";
    // memmem, unlike a find that stops at every lead byte 0xE2 of a dash or an arrow.
    return ::memmem(s.data(), s.size(), kelvin.data(), kelvin.size()) ||
           ::memmem(s.data(), s.size(), dotted_i.data(), dotted_i.size());
}

struct CaseMapClose {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// Tests "the lower-cased text contains the lower-cased query" without a full Unicode
// conversion wherever ASCII folding gives the same answer.
class Matcher {
public:
    explicit Matcher(std::string_view q) : q_lower_(util::to_lower_unicode(q)), q_ascii_(is_ascii(q_lower_)) {
        UErrorCode err = U_ZERO_ERROR;
        map_.reset(ucasemap_open("", 0, &err));
        if (U_FAILURE(err)) map_.reset();
    }

    // `checked_ascii_folding`: the caller knows hay holds no character that folds to ASCII.
    bool contains(std::string_view hay, bool checked_ascii_folding = false) {
        if (q_lower_.empty()) return true;
        if (q_ascii_) {
            if (checked_ascii_folding || !may_fold_to_ascii(hay)) {
                ascii_lower(hay, scratch_);
                return scratch_.find(q_lower_) != std::string::npos;
            }
        } else if (is_ascii(hay)) {
            return false;  // ASCII folds to ASCII, and the query does not
        }
        return fold(hay).find(q_lower_) != std::string_view::npos;
    }

    // Calls f(line) for each line of `block` (split as for_each_line) whose lower-cased form
    // holds the query, until f returns false. An ASCII query in a block without characters that
    // fold to ASCII is found in the block as a whole, so lines without it cost nothing.
    template <class F>
    void for_each_matching_line(std::string_view block, F&& f) {
        // Segments of whole lines, so that a reader that stops early folds little.
        constexpr std::size_t kSegment = 64 * 1024;
        std::size_t seg = 0;
        while (seg < block.size()) {
            std::size_t end = block.size();
            if (block.size() - seg > kSegment) {
                std::size_t nl = block.find('\n', seg + kSegment);
                if (nl != std::string_view::npos) end = nl + 1;
            }
            if (!matching_lines(block.substr(seg, end - seg), f)) return;
            seg = end;
        }
    }

private:
    // for_each_matching_line over whole lines; false once f asked to stop.
    template <class F>
    bool matching_lines(std::string_view block, F& f) {
        bool plain = !may_fold_to_ascii(block);
        if (q_lower_.empty() || !q_ascii_ || !plain) {
            bool go_on = true;
            for_each_line(block, [&](std::string_view line) { return !contains(line, plain) || (go_on = f(line)); });
            return go_on;
        }
        ascii_lower(block, block_lower_);  // same offsets as the block
        std::size_t from = 0;
        while (from < block.size()) {
            std::size_t hit = block_lower_.find(q_lower_, from);
            if (hit == std::string::npos) return true;
            std::size_t start = block.rfind('\n', hit);
            start = start == std::string_view::npos ? 0 : start + 1;
            std::size_t nl = block.find('\n', hit);
            std::size_t end = nl == std::string_view::npos ? block.size() : nl;
            if (nl != std::string_view::npos && end > start && block[end - 1] == '\r') --end;
            if (hit + q_lower_.size() > end) {  // runs past the line's end
                from = hit + 1;
                continue;
            }
            if (!f(block.substr(start, end - start))) return false;
            from = nl == std::string_view::npos ? block.size() : nl + 1;
        }
        return true;
    }

    static void ascii_lower(std::string_view in, std::string& out) {
        out.resize(in.size());
        const char* src = in.data();
        char* dst = out.data();
        for (std::size_t i = 0; i < in.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(src[i]);
            dst[i] = static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c + 32 : c);
        }
    }

    std::string_view fold(std::string_view hay) {
        if (map_ && hay.size() < INT32_MAX / 2) {
            scratch_.resize(hay.size() + hay.size() / 2 + 16);
            UErrorCode err = U_ZERO_ERROR;
            int32_t n = ucasemap_utf8ToLower(map_.get(), scratch_.data(), static_cast<int32_t>(scratch_.size()),
                                             hay.data(), static_cast<int32_t>(hay.size()), &err);
            if (err == U_BUFFER_OVERFLOW_ERROR) {
                scratch_.resize(static_cast<std::size_t>(n));
                err = U_ZERO_ERROR;
                n = ucasemap_utf8ToLower(map_.get(), scratch_.data(), static_cast<int32_t>(scratch_.size()),
                                         hay.data(), static_cast<int32_t>(hay.size()), &err);
            }
            if (U_SUCCESS(err)) return std::string_view(scratch_.data(), static_cast<std::size_t>(n));
        }
        scratch_ = util::to_lower_unicode(hay);
        return scratch_;
    }

    std::string q_lower_;
    bool q_ascii_;
    std::unique_ptr<UCaseMap, CaseMapClose> map_;
    std::string scratch_;
    std::string block_lower_;
};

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

std::optional<std::string> string_member(simdjson::simdjson_result<simdjson::dom::element> v) {
    std::string_view s;
    if (v.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
    return std::string(s);
}

// One search's reusable pieces: the query, its matcher and a JSON parser.
class Examiner {
public:
    explicit Examiner(std::string_view q) : q_(q), matcher_(q) {}

    std::optional<SearchResult> examine(const std::string& path, models::AgentType agent) {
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
                simdjson::simdjson_result<simdjson::dom::element> message;
                if (agent == models::AgentType::Codex) {
                    std::string_view type;
                    if (doc["type"].get_string().get(type) == simdjson::SUCCESS && type == "session_meta") {
                        auto payload = doc["payload"];
                        if (payload.error() != simdjson::SUCCESS) {
                            failed = true;
                            return false;
                        }
                        r.cwd = string_member(payload["cwd"]);
                        auto session_id = payload["session_id"];
                        if (session_id.error() == simdjson::SUCCESS) {
                            if (auto s = string_member(session_id)) r.id = std::move(*s);
                        } else if (auto s = string_member(payload["id"])) {
                            r.id = std::move(*s);
                        }
                        title = string_member(payload["thread_name"]);
                    }
                    message = doc.at_pointer("/payload/text");
                } else {
                    if (auto cwd = string_member(doc["cwd"])) r.cwd = std::move(*cwd);
                    message = doc.at_pointer("/message/content/0/text");
                }
                std::string_view body;
                if (message.get_string().get(body) == simdjson::SUCCESS && matcher_.contains(body))
                    excerpts.push_back(snippet(body, q_));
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
    const Root roots[] = {{models::AgentType::Claude, *env.home / ".claude" / "projects"},
                          {models::AgentType::Codex, *env.home / ".codex" / "sessions"}};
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
        auto status = util::run_child(tool, tool_arguments(tool, q, root.path.string()), [&](std::string_view piece) {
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
        } catch (const std::exception&) {
            return {};  // out of memory on a huge log, for one
        }
    };
    co_return co_await util::run_blocking(pool, work);
}

}  // namespace search
