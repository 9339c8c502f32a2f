#pragma once
// An agent's usage rules, stated once: which members of a log line the usage index reads (a
// small tree of fields) and what the values found there count. The usage index has two readers of
// that tree, a quick look that steps over the rest of the line in place and a full parse for the
// lines the quick look cannot settle; both hand the same facts to the same rule, so they cannot
// disagree on what a line counts.
#include <array>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "util/time.hpp"

namespace agents {

// A session's running token totals, as its log states them.
struct TokenTotals {
    std::uint64_t input = 0, output = 0, cache = 0;
    bool operator==(const TokenTotals&) const = default;
};

// What one log line adds to the counters of its day.
struct LineCount {
    util::Timestamp ts;
    bool message = false;
    // The line's own figures (Claude: its usage block; Codex: the turn's last_token_usage).
    bool has_tokens = false;
    std::uint64_t input = 0, output = 0, cache = 0;
    // Running totals (Codex), which the scan turns into the difference to the previous ones where
    // a line carries no figures of its own.
    std::optional<TokenTotals> totals;
    // The answer's id (Claude): a line with the id of the last answer counted adds nothing.
    std::string message_id;
    bool operator==(const LineCount&) const = default;
};

namespace usage {

enum class Kind : std::uint8_t {
    Time,    // the line's time: a string in the window, else the line counts nothing
    Object,  // present (whatever it holds); its `members` are read when it is an object
    String,  // a string
    Count,   // a token count: an integer from 0 to 2^64-1; any other value counts 0
    Text,    // a message text: a string, or the string "text" members of an array's object parts
             // joined by "\n". Only the full parse reads it.
};

struct Field;

// The members of an object field. A pointer and a count rather than a std::span, which libc++
// (macOS) will not instantiate for a type that is still being defined.
struct FieldList {
    const Field* data = nullptr;
    std::size_t size = 0;
    constexpr FieldList() = default;
    template <class Array>
    constexpr FieldList(const Array& fields) : data(std::data(fields)), size(std::size(fields)) {}
};

struct Field {
    std::string_view name;
    Kind kind;
    std::uint8_t slot;
    FieldList members = {};
};

inline std::span<const Field> members_of(const Field& field) { return {field.members.data, field.members.size}; }

inline constexpr std::size_t kSlots = 20;

// The first of `fields` named `key` that `seen` does not mark yet (marked now), or none: where a
// member name repeats in an object, the first one counts.
inline const Field* match(std::span<const Field> fields, std::string_view key, std::uint32_t& seen) {
    for (std::size_t i = 0; i < fields.size() && i < 32; ++i) {
        if (fields[i].name != key || (seen >> i & 1)) continue;
        seen |= 1u << i;
        return &fields[i];
    }
    return nullptr;
}

// What one field of a line held. Where a member name repeats in an object, the first one counts.
struct Value {
    std::string_view string;  // String, and Text once read
    std::uint64_t count = 0;  // Count
    bool present = false;
    bool is_object = false;   // Object
    bool is_string = false;   // String; Text: it held a text (a string or an array)
    bool unread = false;      // Text: present, but left to the full parse
};

struct Facts {
    std::array<Value, kSlots> slot{};
    std::optional<util::Timestamp> time;
    std::array<std::string, 2> joined;  // Text values joined from arrays
    const Value& operator[](std::uint8_t i) const { return slot[i]; }
};

struct Rules {
    // The members of a line the counters read, from the top-level object.
    std::span<const Field> fields{};
    // The counts of a line with a time in the window. False when the facts cannot settle it (a
    // Text the quick look left unread): the full parse then reads the line.
    bool (*count)(const Facts& facts, LineCount& out) = nullptr;
    // The members of a line at the head of a log that may name the session's working directory,
    // and the directory they name; none: the next line is looked at.
    std::span<const Field> cwd_fields{};
    std::optional<std::string_view> (*cwd)(const Facts& facts) = nullptr;
};

// One message of an agent that keeps its usage in a database.
struct MessageCount {
    util::Timestamp ts;
    std::uint64_t input = 0, output = 0, cache = 0;
};

struct DatabaseUsage {
    // Where the database is; none when the agent never ran.
    std::optional<std::string> (*path)() = nullptr;
    // The sessions: id, working directory, last change (a number that grows with every change).
    // The first query the database accepts is used (older databases lack some columns).
    std::span<const std::string_view> session_queries{};
    // A session's messages (?1: its id), one data text per row.
    std::string_view message_query{};
    // What one message row counts; none for a row that is no message.
    std::optional<MessageCount> (*message)(std::string_view data, simdjson::dom::parser& parser) = nullptr;
};

}  // namespace usage
}  // namespace agents
