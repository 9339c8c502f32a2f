#include "project_activity/quick_line.hpp"

#include <optional>
#include <span>

#include "project_activity/escape_check.hpp"
#include "project_activity/line_rules.hpp"

namespace project_activity {

namespace od = simdjson::ondemand;
using agents::usage::Facts;
using agents::usage::Field;
using agents::usage::Kind;
using agents::usage::Value;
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

// Reads the fields of an object into `facts` and skims the rest: Count when all went well, Skip
// for a line whose time is not in the window (whatever the rest holds), Unsure otherwise.
LineLook read_object(od::object obj, std::span<const Field> fields, int depth, sys_days window_start, Facts& facts) {
    std::uint32_t seen = 0;
    for (auto member : obj) {
        od::field field;
        if (std::move(member).get(field) != SUCCESS) return LineLook::Unsure;
        std::string_view key;
        if (field.unescaped_key().get(key) != SUCCESS) return LineLook::Unsure;
        od::value value = field.value();
        const Field* f = agents::usage::match(fields, key, seen);
        if (!f) {
            if (!skim(value, depth + 1)) return LineLook::Unsure;
            continue;
        }
        Value& slot = facts.slot[f->slot];
        slot.present = true;
        od::json_type type;
        if (value.type().get(type) != SUCCESS) return LineLook::Unsure;
        switch (f->kind) {
            case Kind::Time: {
                if (type != od::json_type::string) return LineLook::Skip;
                std::string_view text;
                if (value.get_string().get(text) != SUCCESS) return LineLook::Unsure;
                facts.time = time_in_window(text, window_start);
                if (!facts.time) return LineLook::Skip;
                break;
            }
            case Kind::Object: {
                if (type != od::json_type::object) {
                    if (!skim(value, depth + 1)) return LineLook::Unsure;
                    break;
                }
                slot.is_object = true;
                od::object inner;
                if (value.get_object().get(inner) != SUCCESS) return LineLook::Unsure;
                if (auto read = read_object(inner, agents::usage::members_of(*f), depth + 1, window_start, facts); read != LineLook::Count)
                    return read;
                break;
            }
            case Kind::String:
                if (type != od::json_type::string) {
                    if (!skim(value, depth + 1)) return LineLook::Unsure;
                    break;
                }
                if (value.get_string().get(slot.string) != SUCCESS) return LineLook::Unsure;
                slot.is_string = true;
                break;
            case Kind::Count:
                if (!token_member(value, slot.count, depth + 1)) return LineLook::Unsure;
                break;
            case Kind::Text:
                // Left to the full parse, which the rules ask for when the text decides.
                slot.unread = true;
                if (!skim(value, depth + 1)) return LineLook::Unsure;
                break;
        }
    }
    return LineLook::Count;
}

}  // namespace

LineLook QuickLook::look(std::string_view line, std::size_t room, const agents::usage::Rules& rules,
                         sys_days window_start, LineCount& out) {
    od::document doc;
    if (parser_.iterate(line.data(), line.size(), room).get(doc) != SUCCESS) return LineLook::Unsure;
    od::object root;
    if (doc.get_object().get(root) != SUCCESS) return LineLook::Unsure;
    Facts facts;
    if (auto read = read_object(root, rules.fields, 0, window_start, facts); read != LineLook::Count) return read;
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return LineLook::Unsure;  // trailing text
    if (!facts.time) return LineLook::Skip;
    if (!escapes_ok(line)) return LineLook::Unsure;
    out.ts = *facts.time;
    if (!rules.count(facts, out)) return LineLook::Unsure;
    if (!out.has_tokens) out.input = out.output = out.cache = 0;
    return LineLook::Count;
}

}  // namespace project_activity
