#include "project_activity/line_rules.hpp"

#include <set>
#include <string>
#include <vector>

namespace project_activity {

using std::chrono::sys_days;

namespace {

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

std::optional<std::string_view> dom_string_member(simdjson::dom::object obj, std::string_view key) {
    std::string_view s;
    if (obj[key].get(s) != simdjson::SUCCESS) return std::nullopt;
    return s;
}

// `codex` selects the token rule: Claude usage blocks or Codex token_count events.
bool facts_of(simdjson::dom::element doc, bool codex, LineFacts& f) {
    simdjson::dom::object obj;
    if (doc.get(obj) != simdjson::SUCCESS) return false;
    f.timestamp = dom_string_member(obj, "timestamp");
    if (!f.timestamp) return true;
    f.type = dom_string_member(obj, "type");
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

}  // namespace

std::optional<util::Timestamp> time_in_window(std::string_view text, sys_days window_start) {
    auto ts = util::parse_rfc3339(text);
    if (!ts || std::chrono::floor<std::chrono::days>(*ts) < window_start) return std::nullopt;
    return ts;
}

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

std::optional<std::string_view> string_member(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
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

std::optional<LineCount> count_parsed(simdjson::dom::parser& parser, std::string_view line, bool codex,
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
    LineCount c;
    c.ts = *ts;
    c.message = facts.type && counts_as_message(*facts.type, codex);
    c.has_tokens = facts.has_tokens;
    c.input = facts.input;
    c.output = facts.output;
    c.cache = facts.cache;
    return c;
}

}  // namespace project_activity
