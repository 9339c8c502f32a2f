#include "project_activity/quick_line.hpp"

#include <array>
#include <optional>

#include "project_activity/escape_check.hpp"
#include "project_activity/line_rules.hpp"

namespace project_activity {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;
using std::chrono::sys_days;

namespace {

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

// /message/usage: its presence counts as a usage block even when it is not an object.
// /message/id: the answer's id when it is a string.
bool claude_message(od::value message, LineCount& out) {
    static constexpr std::array<std::string_view, 2> kNames{"usage", "id"};
    return members(message, kNames, 1, [&](std::size_t i, od::value usage) {
        if (i == 1) {
            od::json_type type;
            if (usage.type().get(type) != SUCCESS) return false;
            if (type != od::json_type::string) return skim(usage, 2);
            std::string_view id;
            if (usage.get_string().get(id) != SUCCESS) return false;
            out.message_id = id;
            return true;
        }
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

// What a Codex line's payload holds that the counters read.
struct CodexPayload {
    bool is_object = false;
    std::string_view type;
    std::string_view role;
    bool nested_message = false;  // an item nested under "message", left to the full parse
    bool has_total = false, has_last = false;
    TokenTotals total;
};

bool token_usage(od::value usage, std::uint64_t* const (&target)[3], int depth) {
    bool ok;
    if (!is_object(usage, ok)) return ok && skim(usage, depth);
    static constexpr std::array<std::string_view, 3> kNames{"input_tokens", "output_tokens", "cached_input_tokens"};
    return members(usage, kNames, depth, [&](std::size_t k, od::value n) { return token_member(n, *target[k], depth + 1); });
}

// /payload/type, /payload/role, /payload/message and /payload/info/{total,last}_token_usage.
bool codex_payload(od::value payload, CodexPayload& p, LineCount& out) {
    p.is_object = true;
    static constexpr std::array<std::string_view, 4> kNames{"type", "info", "role", "message"};
    return members(payload, kNames, 1, [&](std::size_t i, od::value v) {
        bool ok;
        if (i == 0 || i == 2) {
            od::json_type type;
            if (v.type().get(type) != SUCCESS) return false;
            if (type != od::json_type::string) return skim(v, 2);
            return v.get_string().get(i == 0 ? p.type : p.role) == SUCCESS;
        }
        if (i == 3) {
            p.nested_message = true;
            return skim(v, 2);
        }
        if (!is_object(v, ok)) return ok && skim(v, 2);
        static constexpr std::array<std::string_view, 2> kUsages{"total_token_usage", "last_token_usage"};
        return members(v, kUsages, 2, [&](std::size_t k, od::value usage) {
            if (k == 0) {
                p.has_total = true;
                std::uint64_t* const target[3] = {&p.total.input, &p.total.output, &p.total.cache};
                return token_usage(usage, target, 3);
            }
            p.has_last = true;
            std::uint64_t* const target[3] = {&out.input, &out.output, &out.cache};
            return token_usage(usage, target, 3);
        });
    });
}

}  // namespace

LineLook QuickLook::look(std::string_view line, std::size_t room, bool codex, sys_days window_start, LineCount& out) {
    od::document doc;
    if (parser_.iterate(line.data(), line.size(), room).get(doc) != SUCCESS) return LineLook::Unsure;
    od::object root;
    if (doc.get_object().get(root) != SUCCESS) return LineLook::Unsure;

    std::optional<util::Timestamp> ts;
    bool seen_ts = false, seen_type = false, seen_body = false;
    CodexPayload payload;
    for (auto member : root) {
        od::field field;
        if (std::move(member).get(field) != SUCCESS) return LineLook::Unsure;
        std::string_view key;
        if (field.unescaped_key().get(key) != SUCCESS) return LineLook::Unsure;
        od::value v = field.value();
        if (!seen_ts && key == "timestamp") {
            seen_ts = true;
            // Without a usable time in the window the line is skipped whatever the rest holds.
            od::json_type type;
            if (v.type().get(type) != SUCCESS) return LineLook::Unsure;
            if (type != od::json_type::string) return LineLook::Skip;
            std::string_view text;
            if (v.get_string().get(text) != SUCCESS) return LineLook::Unsure;
            ts = time_in_window(text, window_start);
            if (!ts) return LineLook::Skip;
        } else if (!seen_type && key == "type") {
            seen_type = true;
            od::json_type type;
            if (v.type().get(type) != SUCCESS) return LineLook::Unsure;
            if (type == od::json_type::string) {
                std::string_view text;
                if (v.get_string().get(text) != SUCCESS) return LineLook::Unsure;
                out.message = counts_as_message(text, codex);
            } else if (!skim(v, 1)) {
                return LineLook::Unsure;
            }
        } else if (!seen_body && key == (codex ? "payload" : "message")) {
            seen_body = true;
            bool ok;
            if (!is_object(v, ok)) {
                if (!ok || !skim(v, 1)) return LineLook::Unsure;
            } else if (!(codex ? codex_payload(v, payload, out) : claude_message(v, out))) {
                return LineLook::Unsure;
            }
        } else if (!skim(v, 1)) {
            return LineLook::Unsure;
        }
    }
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return LineLook::Unsure;  // trailing text
    if (!ts) return LineLook::Skip;
    if (!escapes_ok(line)) return LineLook::Unsure;
    out.ts = *ts;
    if (codex) {
        const bool token_count = payload.type == "token_count";
        out.has_tokens = token_count && payload.has_last;
        if (token_count && payload.has_total) out.totals = payload.total;
        // A response_item counts when it is a user's or assistant's message; whether a user's
        // text is the harness's context is for the full parse to say.
        if (out.message) {
            if (payload.nested_message || payload.role == "user") return LineLook::Unsure;
            out.message = payload.is_object && payload.role == "assistant";
        }
    }
    if (!out.has_tokens) out.input = out.output = out.cache = 0;
    return LineLook::Count;
}

}  // namespace project_activity
