#include "project_activity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <unordered_map>

#if defined(__SSE2__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <git2.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "logging.hpp"
#include "util/blocking.hpp"
#include "util/home.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace project_activity {

namespace fs = std::filesystem;
using std::chrono::sys_days;

// ---------------------------------------------------------------------------------------------
// Discovery

namespace {

// The file name's extension is exactly "jsonl": a name like ".jsonl" has none. Worked out on the
// text, since splitting a long path into components costs more than listing the directory.
bool has_jsonl_extension(const fs::path& p) {
    std::string_view name = p.native();
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return name.size() > 6 && name.ends_with(".jsonl");
}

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

// Bytes that grow without being zeroed first, and for large sizes without being copied (realloc
// moves the pages): a line of hundreds of megabytes must not cost several passes over memory.
class ByteBuffer {
public:
    char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    // Keeps the contents; throws std::bad_alloc when the memory is not there.
    void resize(std::size_t n) {
        void* grown = std::realloc(data_.get(), n);
        if (!grown) throw std::bad_alloc();
        (void)data_.release();
        data_.reset(static_cast<char*>(grown));
        size_ = n;
    }
    void clear() {
        data_.reset();
        size_ = 0;
    }

private:
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char, Free> data_;
    std::size_t size_ = 0;
};

// Hands out lines in place from a large buffer that always keeps the padding the JSON parser
// may read past the end of a line. The buffer grows only for a line longer than itself.
class LineReader {
public:
    enum class Status { Line, End, Error };

    // `buf` is reused from file to file; it keeps the size the longest line needed.
    LineReader(int fd, std::uint64_t position, ByteBuffer& buf, std::size_t capacity)
        : fd_(fd), buf_(buf), file_pos_(position) {
        if (buf_.size() < capacity + simdjson::SIMDJSON_PADDING) buf_.resize(capacity + simdjson::SIMDJSON_PADDING);
    }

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
            // The parsers may look at the padding; it holds nothing left from earlier reads.
            std::memset(buf_.data() + end_, ' ', simdjson::SIMDJSON_PADDING);
        }
    }

    // File position just after the last line handed out.
    std::uint64_t position() const { return file_pos_ + begin_; }

    // Bytes that may be read from `p` on, padding included.
    std::size_t readable_from(const char* p) const {
        return static_cast<std::size_t>(buf_.data() + buf_.size() - p);
    }

private:
    std::size_t capacity() const { return buf_.size() - simdjson::SIMDJSON_PADDING; }

    int fd_;
    ByteBuffer& buf_;
    std::uint64_t file_pos_;
    std::size_t begin_ = 0, end_ = 0, searched_ = 0;
    bool eof_ = false;
};

constexpr std::size_t kScanBuffer = 1 << 20;
constexpr std::size_t kHeadBuffer = 16 << 10;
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

// The fallback parse for lines the main parser refuses. Where a member name repeats, the first
// one is kept, as the main parser and the quick look read it; nlohmann would keep the last.
nlohmann::json parse_keeping_first(std::string_view line) {
    std::vector<std::set<std::string>> names;  // by depth: the members seen in the open object
    auto first_wins = [&names](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        auto d = static_cast<std::size_t>(depth);
        if (event == nlohmann::json::parse_event_t::object_start) {
            if (names.size() < d + 2) names.resize(d + 2);
            names[d + 1].clear();
        } else if (event == nlohmann::json::parse_event_t::key) {
            if (names.size() < d + 1) names.resize(d + 1);
            return names[d].insert(parsed.get<std::string>()).second;
        }
        return true;
    };
    return nlohmann::json::parse(line, first_wins, false);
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

// The line rules both readers share: a "timestamp" text that counts (a time whose UTC date is not
// before the window), and the "type" values that count a message.
std::optional<util::Timestamp> time_in_window(std::string_view text, sys_days window_start) {
    auto ts = util::parse_rfc3339(text);
    if (!ts || std::chrono::floor<std::chrono::days>(*ts) < window_start) return std::nullopt;
    return ts;
}

bool counts_as_message(std::string_view type, bool codex) {
    return codex ? type == "response_item" : (type == "user" || type == "assistant");
}

// ---------------------------------------------------------------------------------------------
// Quick look at a line
//
// Building a whole document per line costs most of a refresh, since tool results make lines long.
// The quick look walks the line with simdjson's on-demand API, which steps over long strings
// without copying them, and reads only the members the counters need. A line it counts has been
// checked to be well-formed JSON throughout (structure, numbers, literals, escapes), so the
// outcome is the one a full parse gives; whatever it cannot settle is left to the full parse.

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

enum class Look { Count, Skip, Unsure };

constexpr int kQuickDepth = 256;

bool skim(od::value v, int depth);

bool skim_object(od::object obj, int depth) {
    for (auto member : obj) {
        od::field field;
        if (std::move(member).get(field) != SUCCESS) return false;
        if (!skim(field.value(), depth)) return false;
    }
    return true;
}

// Checks a value is well formed without keeping it. Strings are not unescaped; their escapes are
// checked over the whole line afterwards.
bool skim(od::value v, int depth) {
    if (depth > kQuickDepth) return false;
    od::json_type type;
    if (v.type().get(type) != SUCCESS) return false;
    switch (type) {
        case od::json_type::object: {
            od::object obj;
            return v.get_object().get(obj) == SUCCESS && skim_object(obj, depth + 1);
        }
        case od::json_type::array: {
            od::array arr;
            if (v.get_array().get(arr) != SUCCESS) return false;
            for (auto item : arr) {
                od::value element;
                if (std::move(item).get(element) != SUCCESS || !skim(element, depth + 1)) return false;
            }
            return true;
        }
        case od::json_type::string: {
            od::raw_json_string raw;
            return v.get_raw_json_string().get(raw) == SUCCESS;
        }
        case od::json_type::number: {
            od::number n;  // numbers beyond 64 bits fail here and go to the full parse
            return v.get_number().get(n) == SUCCESS;
        }
        case od::json_type::boolean: {
            bool b;
            return v.get_bool().get(b) == SUCCESS;
        }
        case od::json_type::null: {
            bool is_null = false;
            return v.is_null().get(is_null) == SUCCESS && is_null;
        }
    }
    return false;
}

// A token member: only an integer from 0 to 2^64-1 counts, anything else is 0.
bool token_member(od::value v, std::uint64_t& out, int depth) {
    od::json_type type;
    if (v.type().get(type) != SUCCESS) return false;
    if (type != od::json_type::number) return skim(v, depth);
    od::number n;
    if (v.get_number().get(n) != SUCCESS) return false;
    switch (n.get_number_type()) {
        case od::number_type::signed_integer: {
            auto i = n.get_int64();
            out = i < 0 ? 0 : static_cast<std::uint64_t>(i);
            break;
        }
        case od::number_type::unsigned_integer: out = n.get_uint64(); break;
        default: out = 0;
    }
    return true;
}

// Calls `on(i, value)` for the first member named `names[i]`, for each i; skims the others.
// `on` returns false when the line is to be left to the full parse.
template <std::size_t N, typename On>
bool members(od::value v, const std::array<std::string_view, N>& names, int depth, On&& on) {
    od::object obj;
    if (v.get_object().get(obj) != SUCCESS) return false;
    std::array<bool, N> seen{};
    for (auto member : obj) {
        od::field field;
        if (std::move(member).get(field) != SUCCESS) return false;
        std::string_view key;
        if (field.unescaped_key().get(key) != SUCCESS) return false;
        std::size_t i = 0;
        while (i < N && (seen[i] || names[i] != key)) ++i;
        if (i < N) {
            seen[i] = true;
            if (!on(i, field.value())) return false;
        } else if (!skim(field.value(), depth + 1)) {
            return false;
        }
    }
    return true;
}

bool is_object(od::value& v, bool& ok) {
    od::json_type type;
    ok = v.type().get(type) == SUCCESS;
    return ok && type == od::json_type::object;
}

// Escapes JSON allows after a backslash ("u" is handled apart).
constexpr bool simple_escape(unsigned char c) {
    return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
}

bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// A \u escape the full parse accepts for certain: four hex digits, not half of a surrogate pair.
bool plain_unicode_escape(std::string_view line, std::size_t u) {
    if (u + 4 >= line.size()) return false;
    for (std::size_t k = 1; k <= 4; ++k)
        if (!is_hex(static_cast<unsigned char>(line[u + k]))) return false;
    const char a = static_cast<char>(line[u + 1] | 0x20), b = static_cast<char>(line[u + 2] | 0x20);
    return !(a == 'd' && b >= '8');
}

bool escaped_char_ok(std::string_view line, std::size_t k) {
    if (k >= line.size()) return false;
    const auto c = static_cast<unsigned char>(line[k]);
    return simple_escape(c) || (c == 'u' && plain_unicode_escape(line, k));
}

// Of a block of 64 characters with backslashes `bs`: the characters an odd run of backslashes
// escapes. `carry` tells that the block starts escaped, and is set for the next block.
inline std::uint64_t escaped_in_block(std::uint64_t bs, std::uint64_t& carry) {
    constexpr std::uint64_t kEven = 0x5555555555555555ULL;
    bs &= ~carry;
    const std::uint64_t follows = bs << 1 | carry;
    const std::uint64_t odd_starts = bs & ~kEven & ~follows;
    std::uint64_t even_runs;
    carry = __builtin_add_overflow(odd_starts, bs, &even_runs) ? 1 : 0;
    return (kEven ^ (even_runs << 1)) & follows;
}

// The escaped characters of the block at `i` that are not a whole escape by themselves.
inline bool other_escapes_ok(std::string_view line, std::size_t i, std::uint64_t odd) {
    for (; odd; odd &= odd - 1)
        if (!escaped_char_ok(line, i + static_cast<std::size_t>(__builtin_ctzll(odd)))) return false;
    return true;
}

// Block loops check the whole blocks of 64 of a line and tell where the rest starts.
struct BlockScan {
    std::size_t end = 0;
    std::uint64_t carry = 0;  // the rest starts escaped
    bool ok = false;
};

#if defined(__SSE2__)
std::uint64_t mask16(__m128i v) { return static_cast<std::uint32_t>(_mm_movemask_epi8(v)); }

__m128i simple_escape16(__m128i x) {
    auto eq = [&](char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
    return _mm_or_si128(_mm_or_si128(_mm_or_si128(eq('"'), eq('\\')), _mm_or_si128(eq('/'), eq('b'))),
                        _mm_or_si128(_mm_or_si128(eq('f'), eq('n')), _mm_or_si128(eq('r'), eq('t'))));
}

BlockScan escape_blocks_sse2(std::string_view line) {
    const char* p = line.data();
    const __m128i backslash = _mm_set1_epi8('\\');
    std::uint64_t carry = 0;
    std::size_t i = 0;
    for (; i + 64 <= line.size(); i += 64) {
        __m128i x[4];
        std::uint64_t bs = 0;
        for (int k = 0; k < 4; ++k) {
            x[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16 * k));
            bs |= mask16(_mm_cmpeq_epi8(x[k], backslash)) << (16 * k);
        }
        if (!bs && !carry) continue;
        const std::uint64_t escaped = escaped_in_block(bs, carry);
        if (!escaped) continue;
        std::uint64_t simple = 0;
        for (int k = 0; k < 4; ++k) simple |= mask16(simple_escape16(x[k])) << (16 * k);
        if (!other_escapes_ok(line, i, escaped & ~simple)) return {};
    }
    return {i, carry, true};
}

// The characters " \\ / b f n r t, found by their two nibbles: each high nibble has a bit, and
// each low nibble the bits of the high nibbles it forms one of them with. Four copies, one per
// 16-byte lane of a shuffle.
constexpr std::array<std::uint8_t, 64> lane_copies(std::array<std::uint8_t, 16> lane) {
    std::array<std::uint8_t, 64> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = lane[i % 16];
    return out;
}
constexpr auto kSimpleEscapeLo =
    lane_copies({0, 0, 0b1101, 0, 0b1000, 0, 0b0100, 0, 0, 0, 0, 0, 0b0010, 0, 0b0100, 0b0001});
constexpr auto kSimpleEscapeHi = lane_copies({0, 0, 0b0001, 0, 0, 0b0010, 0b0100, 0b1000, 0, 0, 0, 0, 0, 0, 0, 0});

// Tool output is full of escapes, so this runs over most of the bytes counted. The bit arithmetic
// is kept in general registers (bmi): mask registers are slow at it.
__attribute__((target("avx512bw,bmi"))) BlockScan escape_blocks_avx512(std::string_view line) {
    const char* p = line.data();
    std::uint64_t carry = 0;
    std::size_t i = 0;
    for (; i + 64 <= line.size(); i += 64) {
        const __m512i x = _mm512_loadu_si512(p + i);
        std::uint64_t bs = _cvtmask64_u64(_mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('\\')));
        if (!bs && !carry) continue;
        asm("" : "+r"(bs));
        const std::uint64_t escaped = escaped_in_block(bs, carry);
        if (!escaped) continue;
        const __m512i lo_bits = _mm512_loadu_si512(kSimpleEscapeLo.data());
        const __m512i hi_bits = _mm512_loadu_si512(kSimpleEscapeHi.data());
        const __m512i nibble = _mm512_set1_epi8(0x0f);
        const __m512i lo = _mm512_shuffle_epi8(lo_bits, _mm512_and_si512(x, nibble));
        const __m512i hi = _mm512_shuffle_epi8(hi_bits, _mm512_and_si512(_mm512_srli_epi16(x, 4), nibble));
        const std::uint64_t simple = _cvtmask64_u64(_mm512_test_epi8_mask(lo, hi));
        if (!other_escapes_ok(line, i, escaped & ~simple)) return {};
    }
    return {i, carry, true};
}
#elif defined(__aarch64__)
// NEON has no movemask: each compare lane keeps its bit of 1..0x80, and three rounds of pairwise
// adds gather the four vectors' 64 bits in byte order.
std::uint64_t mask64(const uint8x16_t (&m)[4]) {
    const uint8x16_t bits = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    uint8x16_t a = vpaddq_u8(vandq_u8(m[0], bits), vandq_u8(m[1], bits));
    uint8x16_t b = vpaddq_u8(vandq_u8(m[2], bits), vandq_u8(m[3], bits));
    a = vpaddq_u8(a, b);
    a = vpaddq_u8(a, a);
    return vgetq_lane_u64(vreinterpretq_u64_u8(a), 0);
}

uint8x16_t simple_escape16(uint8x16_t x) {
    auto eq = [&](char c) { return vceqq_u8(x, vdupq_n_u8(static_cast<std::uint8_t>(c))); };
    return vorrq_u8(vorrq_u8(vorrq_u8(eq('"'), eq('\\')), vorrq_u8(eq('/'), eq('b'))),
                    vorrq_u8(vorrq_u8(eq('f'), eq('n')), vorrq_u8(eq('r'), eq('t'))));
}

BlockScan escape_blocks_neon(std::string_view line) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(line.data());
    const uint8x16_t backslash = vdupq_n_u8('\\');
    std::uint64_t carry = 0;
    std::size_t i = 0;
    for (; i + 64 <= line.size(); i += 64) {
        uint8x16_t x[4], m[4];
        for (int k = 0; k < 4; ++k) {
            x[k] = vld1q_u8(p + i + 16 * k);
            m[k] = vceqq_u8(x[k], backslash);
        }
        const std::uint64_t bs = mask64(m);
        if (!bs && !carry) continue;
        const std::uint64_t escaped = escaped_in_block(bs, carry);
        if (!escaped) continue;
        for (int k = 0; k < 4; ++k) m[k] = simple_escape16(x[k]);
        if (!other_escapes_ok(line, i, escaped & ~mask64(m))) return {};
    }
    return {i, carry, true};
}
#endif

// Whether every backslash of the line starts an escape the full parse accepts. Backslashes are
// paired from the start of the line, which matches the strings of any line the walk accepted.
bool escapes_ok(std::string_view line) {
    std::size_t i = 0;
    bool pending = false;  // the last block ended inside an escape
#if defined(__SSE2__)
    const BlockScan blocks =
        __builtin_cpu_supports("avx512bw") ? escape_blocks_avx512(line) : escape_blocks_sse2(line);
    if (!blocks.ok) return false;
    i = blocks.end;
    pending = blocks.carry != 0;
#elif defined(__aarch64__)
    const BlockScan blocks = escape_blocks_neon(line);
    if (!blocks.ok) return false;
    i = blocks.end;
    pending = blocks.carry != 0;
#endif
    for (; i < line.size(); ++i) {
        if (pending) {
            if (!escaped_char_ok(line, i)) return false;
            pending = false;
        } else if (line[i] == '\\') {
            pending = true;
        }
    }
    return !pending;
}

// What a counted line contributes.
struct Counted {
    util::Timestamp ts;
    bool message = false;
    bool has_tokens = false;
    std::uint64_t input = 0, output = 0, cache = 0;
};

class QuickLook {
public:
    // `room`: bytes readable from line.data(), at least line.size() + SIMDJSON_PADDING.
    Look look(std::string_view line, std::size_t room, bool codex, sys_days window_start, Counted& out) {
        od::document doc;
        if (parser_.iterate(line.data(), line.size(), room).get(doc) != SUCCESS) return Look::Unsure;
        od::object root;
        if (doc.get_object().get(root) != SUCCESS) return Look::Unsure;

        std::optional<util::Timestamp> ts;
        bool seen_ts = false, seen_type = false, seen_body = false;
        std::string_view payload_type;
        bool has_total = false;
        for (auto member : root) {
            od::field field;
            if (std::move(member).get(field) != SUCCESS) return Look::Unsure;
            std::string_view key;
            if (field.unescaped_key().get(key) != SUCCESS) return Look::Unsure;
            od::value v = field.value();
            if (!seen_ts && key == "timestamp") {
                seen_ts = true;
                // Without a usable time in the window the line is skipped whatever the rest holds.
                od::json_type type;
                if (v.type().get(type) != SUCCESS) return Look::Unsure;
                if (type != od::json_type::string) return Look::Skip;
                std::string_view text;
                if (v.get_string().get(text) != SUCCESS) return Look::Unsure;
                ts = time_in_window(text, window_start);
                if (!ts) return Look::Skip;
            } else if (!seen_type && key == "type") {
                seen_type = true;
                od::json_type type;
                if (v.type().get(type) != SUCCESS) return Look::Unsure;
                if (type == od::json_type::string) {
                    std::string_view text;
                    if (v.get_string().get(text) != SUCCESS) return Look::Unsure;
                    out.message = counts_as_message(text, codex);
                } else if (!skim(v, 1)) {
                    return Look::Unsure;
                }
            } else if (!seen_body && key == (codex ? "payload" : "message")) {
                seen_body = true;
                bool ok;
                if (!is_object(v, ok)) {
                    if (!ok || !skim(v, 1)) return Look::Unsure;
                } else if (!(codex ? codex_payload(v, payload_type, has_total, out) : claude_message(v, out))) {
                    return Look::Unsure;
                }
            } else if (!skim(v, 1)) {
                return Look::Unsure;
            }
        }
        if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return Look::Unsure;  // trailing text
        if (!ts) return Look::Skip;
        if (!escapes_ok(line)) return Look::Unsure;
        out.ts = *ts;
        if (codex) out.has_tokens = payload_type == "token_count" && has_total;
        if (!out.has_tokens) out.input = out.output = out.cache = 0;
        return Look::Count;
    }

    void trim(std::size_t keep) {
        if (parser_.capacity() > keep) parser_ = od::parser();
    }

private:
    // /message/usage: its presence counts as a usage block even when it is not an object.
    static bool claude_message(od::value message, Counted& out) {
        static constexpr std::array<std::string_view, 1> kUsage{"usage"};
        return members(message, kUsage, 1, [&](std::size_t, od::value usage) {
            out.has_tokens = true;
            bool ok;
            if (!is_object(usage, ok)) return ok && skim(usage, 2);
            static constexpr std::array<std::string_view, 4> kNames{
                "input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"};
            std::uint64_t read = 0, creation = 0;
            bool good = members(usage, kNames, 2, [&](std::size_t i, od::value n) {
                std::uint64_t* target[] = {&out.input, &out.output, &read, &creation};
                return token_member(n, *target[i], 3);
            });
            out.cache = read + creation;
            return good;
        });
    }

    // /payload/type and /payload/info/total_token_usage.
    static bool codex_payload(od::value payload, std::string_view& payload_type, bool& has_total, Counted& out) {
        static constexpr std::array<std::string_view, 2> kNames{"type", "info"};
        return members(payload, kNames, 1, [&](std::size_t i, od::value v) {
            bool ok;
            if (i == 0) {
                od::json_type type;
                if (v.type().get(type) != SUCCESS) return false;
                if (type != od::json_type::string) return skim(v, 2);
                return v.get_string().get(payload_type) == SUCCESS;
            }
            if (!is_object(v, ok)) return ok && skim(v, 2);
            static constexpr std::array<std::string_view, 1> kTotal{"total_token_usage"};
            return members(v, kTotal, 2, [&](std::size_t, od::value usage) {
                has_total = true;
                bool ok2;
                if (!is_object(usage, ok2)) return ok2 && skim(usage, 3);
                static constexpr std::array<std::string_view, 3> kNames2{"input_tokens", "output_tokens",
                                                                         "cached_input_tokens"};
                return members(usage, kNames2, 3, [&](std::size_t k, od::value n) {
                    std::uint64_t* target[] = {&out.input, &out.output, &out.cache};
                    return token_member(n, *target[k], 4);
                });
            });
        });
    }

    od::parser parser_;
};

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
// Reads from the start of `fd`, whatever its position.
std::optional<std::string> find_cwd(int fd, bool codex, simdjson::dom::parser& parser, ByteBuffer& buf) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    LineReader reader(fd, 0, buf, kHeadBuffer);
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
        auto j = parse_keeping_first(line);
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

namespace {

// Project paths by working directory, shared by the scans of one pass: the repository lookup
// costs more than all the lines of a small file.
class ProjectPaths {
public:
    std::string get(const std::string& cwd) {
        {
            std::lock_guard lock(mutex_);
            if (auto it = known_.find(cwd); it != known_.end()) return it->second;
        }
        std::string path = project_path_for(cwd);
        std::lock_guard lock(mutex_);
        return known_.emplace(cwd, std::move(path)).first->second;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::string> known_;
};

// The full parse, for the lines the quick look leaves open. Nothing when the line is not counted.
std::optional<Counted> count_parsed(simdjson::dom::parser& parser, std::string_view line, bool codex,
                                    sys_days window_start) {
    LineFacts facts;
    simdjson::dom::element doc;
    nlohmann::json fallback;
    auto error = parser.parse(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), false).get(doc);
    if (error == simdjson::SUCCESS) {
        if (!facts_of(doc, codex, facts)) return std::nullopt;
    } else {
        // Numbers beyond 64 bits are valid JSON that this parser refuses; they count as 0.
        fallback = parse_keeping_first(line);
        if (fallback.is_discarded() || !facts_of(fallback, codex, facts)) return std::nullopt;
    }
    if (!facts.timestamp) return std::nullopt;
    auto ts = time_in_window(*facts.timestamp, window_start);
    if (!ts) return std::nullopt;
    Counted c;
    c.ts = *ts;
    c.message = facts.type && counts_as_message(*facts.type, codex);
    c.has_tokens = facts.has_tokens;
    c.input = facts.input;
    c.output = facts.output;
    c.cache = facts.cache;
    return c;
}

// Buffers and parsers one scanning thread reuses from file to file.
class Scanner {
public:
    std::optional<ScanResult> scan(const fs::path& path, std::string_view source, sys_days window_start,
                                   std::uint64_t start, ProjectPaths* paths) {
        trim();
        // Not blocking: a FIFO put among the logs would wait for a writer for ever.
        util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!fd) return std::nullopt;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        const bool codex = source == kCodex;
        // The head is read through the same descriptor: a second open per file costs more than
        // the lines of a small file.
        const auto cwd = find_cwd(fd.get(), codex, dom_, head_);
        if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return std::nullopt;
        std::optional<std::string> project;  // worked out at the first counted line

        ScanResult result;
        result.offset = start;
        // Lines come mostly in time order: keep the entry of the last day at hand.
        std::chrono::sys_days last_day{};
        FileDay* entry = nullptr;
        LineReader reader(fd.get(), start, buf_, kScanBuffer);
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

            Counted counted;
            std::optional<Counted> parsed;
            switch (quick_.look(line, reader.readable_from(line.data()), codex, window_start, counted)) {
                case Look::Skip: continue;
                case Look::Count: break;
                case Look::Unsure:
                    if (!simdjson::validate_utf8(line.data(), line.size())) return std::nullopt;
                    parsed = count_parsed(dom_, line, codex, window_start);
                    if (!parsed) continue;
                    counted = *parsed;
                    break;
            }

            const auto day = std::chrono::floor<std::chrono::days>(counted.ts);
            if (!entry || day != last_day) {
                if (!project) project = paths ? paths->get(*cwd) : project_path_for(*cwd);
                entry = &result.days[DayKey{*project, util::format_date(sys_days(day))}];
                last_day = day;
            }
            if (counted.message) entry->messages += 1;
            if (counted.has_tokens) {
                entry->input_tokens += counted.input;
                entry->output_tokens += counted.output;
                entry->cache_tokens += counted.cache;
            }
            if (!entry->last_activity || counted.ts > *entry->last_activity) entry->last_activity = counted.ts;
        }
        return result;
    }

private:
    // What a very long line made grow is not kept for the files after it.
    void trim() {
        constexpr std::size_t kKeep = 16 << 20;
        if (buf_.size() > kKeep) buf_.clear();
        if (head_.size() > kKeep) head_.clear();
        if (dom_.capacity() > kKeep) dom_ = simdjson::dom::parser();
        quick_.trim(kKeep);
    }

    ByteBuffer buf_, head_;
    simdjson::dom::parser dom_;
    QuickLook quick_;
};

}  // namespace

std::optional<ScanResult> scan_file(const fs::path& path, std::string_view source, sys_days window_start,
                                    std::uint64_t start) {
    Scanner scanner;
    return scanner.scan(path, source, window_start, start, nullptr);
}

namespace {

LineCount line_count_of(const Counted& c) {
    return LineCount{c.ts, c.message, c.has_tokens, c.input, c.output, c.cache};
}

}  // namespace

LineLook quick_count_line(std::string_view line, std::size_t room, std::string_view source, sys_days window_start,
                          LineCount& out) {
    QuickLook quick;
    Counted counted;
    switch (quick.look(line, room, source == kCodex, window_start, counted)) {
        case Look::Count: out = line_count_of(counted); return LineLook::Count;
        case Look::Skip: return LineLook::Skip;
        case Look::Unsure: break;
    }
    return LineLook::Unsure;
}

std::optional<LineCount> full_count_line(std::string_view line, std::string_view source, sys_days window_start) {
    simdjson::dom::parser parser;
    auto counted = count_parsed(parser, line, source == kCodex, window_start);
    if (!counted) return std::nullopt;
    return line_count_of(*counted);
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

constexpr std::size_t kFilesPerCommit = 64;

// A file with something to read, and where its scan starts.
struct Job {
    const DiscoveredFile* file = nullptr;
    std::string key;
    std::uint64_t size = 0;
    std::uint64_t start = 0;
};

// Stats the file, reads its stored offset under `key`, its path text (from `known` when given),
// and applies the shrink rule.
// Nothing when the file has nothing new or is left for the next refresh.
std::optional<Job> plan_file(store::Pool& db, const DiscoveredFile& file, std::string key,
                             const StoredOffsets* known) {
    struct stat st {};
    if (::stat(file.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    Job job;
    job.file = &file;
    job.size = static_cast<std::uint64_t>(st.st_size);
    job.key = std::move(key);

    std::optional<store::Lease> lease;
    util::Result<std::optional<std::int64_t>> stored = std::optional<std::int64_t>{};
    if (known) {
        if (auto it = known->find(job.key); it != known->end()) stored = it->second;
    } else {
        auto l = db.acquire();
        if (!l) return std::nullopt;
        lease.emplace(std::move(*l));
        stored = read_stored_offset(**lease, job.key);
    }
    // Scanning from 0 here would add the whole file again on top of its rows.
    if (!stored) return std::nullopt;
    if (*stored) {
        job.start = **stored < 0 ? 0 : static_cast<std::uint64_t>(**stored);
        if (job.size < job.start) {
            if (!lease) {
                auto l = db.acquire();
                if (l) lease.emplace(std::move(*l));
            }
            if (!lease) return std::nullopt;
            // Counting from 0 on top of rows that could not be removed would count them twice:
            // leave the file for a later refresh instead.
            auto stmt = (*lease)->prepare(kDeleteDays);
            if (!stmt) return std::nullopt;
            stmt->bind(1, job.key);
            if (!stmt->run()) return std::nullopt;
            job.start = 0;
        }
        if (job.start == job.size) return std::nullopt;
    }
    return job;
}

std::optional<FileWrite> run_job(Scanner& scanner, Job& job, sys_days window_start, ProjectPaths* paths) {
    auto scan = scanner.scan(job.file->path, job.file->source, window_start, job.start, paths);
    if (!scan) return std::nullopt;
    FileWrite w;
    w.key = std::move(job.key);
    w.size = job.size;
    w.scan = std::move(*scan);
    return w;
}

}  // namespace

void index_file_blocking(store::Pool& db, const fs::path& path, std::string_view source, sys_days window_start) {
    const DiscoveredFile file{path, std::string(source)};
    auto job = plan_file(db, file, util::to_utf8_lossy(path.native()), nullptr);
    if (!job) return;
    Scanner scanner;
    if (auto w = run_job(scanner, *job, window_start, nullptr)) {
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

namespace {

// A file's work that fails (out of memory, mostly) is reported, and the pass goes on with the
// other files; what was not written is read again by a later refresh.
void report_failure(std::string_view step, const std::exception& e) noexcept {
    try {
        logging::warn("mosswell_daemon::project_activity", "usage refresh: " + std::string(step) + ": " + e.what());
    } catch (const std::exception&) {
        std::fputs("usage refresh: a step failed and could not be logged\n", stderr);
    }
}

}  // namespace

void index_files(store::Pool& db, boost::asio::thread_pool& blocking, const std::vector<DiscoveredFile>& files,
                 sys_days window_start) {
    // Files sharing a path text share rows: keep them together, in list order. Each file is planned
    // once, and takes its path text from here.
    std::vector<std::string> keys;
    keys.reserve(files.size());
    std::vector<std::vector<std::size_t>> groups;
    {
        std::unordered_map<std::string_view, std::size_t> by_key;
        for (std::size_t i = 0; i < files.size(); ++i) {
            keys.push_back(util::to_utf8_lossy(files[i].path.native()));
            auto [it, fresh] = by_key.emplace(keys.back(), groups.size());
            if (fresh) groups.emplace_back();
            groups[it->second].push_back(i);
        }
    }
    // One query instead of one per file; a failure leaves each file to its own query.
    const auto offsets = read_all_offsets(db);

    // Settle first which files have anything new, so that an unchanged tree costs a stat per file.
    // A group of files with one path text is planned file by file as it runs, since each must
    // see the offset the previous one wrote.
    struct Task {
        std::optional<Job> job;          // a file of its own
        const std::vector<std::size_t>* shared = nullptr;
        std::uint64_t bytes = 0;
    };
    std::vector<Task> tasks;
    for (const auto& group : groups) {
        try {
            if (group.size() > 1) {
                tasks.push_back(Task{std::nullopt, &group, UINT64_MAX});
            } else if (auto job = plan_file(db, files[group[0]], std::move(keys[group[0]]),
                                            offsets ? &*offsets : nullptr)) {
                const std::uint64_t bytes = job->size - job->start;
                tasks.push_back(Task{std::move(job), nullptr, bytes});
            }
        } catch (const std::exception& e) {
            report_failure("planning a log file", e);
        }
    }
    if (tasks.empty()) return;
    // Longest first, so that no thread is left alone with a large file at the end.
    std::stable_sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) { return a.bytes > b.bytes; });

    Libgit2 lib;  // once for the whole pass rather than once per file
    ProjectPaths paths;
    std::atomic<std::size_t> next{0};

    // Finished scans wait here for the calling thread, which commits them between its own scans:
    // the other threads never stop scanning for a commit, and commits grow while one is running.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<FileWrite> finished;
    std::size_t helpers_running = 0;

    auto write = [&](std::vector<FileWrite>& batch) noexcept {
        try {
            write_batch(db, batch);
        } catch (const std::exception& e) {
            report_failure("writing counts", e);
        }
        batch.clear();
    };
    // Scans one task; false when there is none left.
    auto run_task = [&](Scanner& scanner) noexcept {
        std::size_t t = next.fetch_add(1);
        if (t >= tasks.size()) return false;
        Task& task = tasks[t];
        try {
            if (task.job) {
                if (auto w = run_job(scanner, *task.job, window_start, &paths)) {
                    std::lock_guard lock(mutex);
                    finished.push_back(std::move(*w));
                    changed.notify_all();
                }
                return true;
            }
            // Each file of the group reads the offset the previous one wrote.
            for (std::size_t i : *task.shared) {
                std::vector<FileWrite> one;
                if (auto job = plan_file(db, files[i], std::move(keys[i]), nullptr))
                    if (auto w = run_job(scanner, *job, window_start, &paths)) one.push_back(std::move(*w));
                write(one);
            }
        } catch (const std::exception& e) {
            report_failure("scanning a log file", e);
        }
        return true;
    };

    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
    const std::size_t helpers = std::min(threads, tasks.size() - 1);
    helpers_running = helpers;
    for (std::size_t k = 0; k < helpers; ++k)
        boost::asio::post(blocking, [&] {
            try {
                Scanner scanner;
                while (run_task(scanner)) {
                }
            } catch (const std::exception& e) {
                report_failure("starting a scanner", e);
            }
            std::lock_guard lock(mutex);
            --helpers_running;
            changed.notify_all();
        });

    std::optional<Scanner> scanner;
    try {
        scanner.emplace();
    } catch (const std::exception& e) {
        report_failure("starting a scanner", e);
    }
    bool tasks_left = scanner.has_value();
    for (;;) {
        std::vector<FileWrite> batch;
        {
            std::unique_lock lock(mutex);
            // While there is scanning to do, commit only in larger batches: each commit waits for
            // the disk. The last files, which end together, share one commit.
            const auto batch_ready = [&] {
                return finished.size() >= kFilesPerCommit || (!tasks_left && helpers_running == 0);
            };
            if (!tasks_left) changed.wait(lock, batch_ready);
            if (batch_ready()) batch.swap(finished);
            if (batch.empty() && !tasks_left && helpers_running == 0) break;
        }
        if (!batch.empty())
            write(batch);
        else
            tasks_left = run_task(*scanner);
    }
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
    } catch (const std::exception& e) {
        // The summary stays absent, so that a later request tries again.
        report_failure("collecting", e);
    }
    // After the summary: a reader that sees the flag cleared also sees the summary.
    refreshing->store(false, std::memory_order_release);
}

}  // namespace project_activity
