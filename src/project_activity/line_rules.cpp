#include "project_activity/line_rules.hpp"

#include <set>
#include <string>
#include <vector>

#include "session_reader/codex_context.hpp"

namespace project_activity {

using std::chrono::sys_days;

namespace {

// The parts of one log line the counters depend on.
struct LineFacts {
    std::optional<std::string_view> timestamp;
    std::optional<std::string_view> type;
    bool has_tokens = false;
    std::uint64_t input = 0, output = 0, cache = 0;
    std::optional<TokenTotals> totals;
    bool codex_message = false;  // a response_item that is a user's or assistant's message
    std::string_view message_id;  // Claude: /message/id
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

// Codex items: the message object itself or, in older logs, nested under "message"; the harness's
// own context in a user message is no message of the user's.
bool codex_item_is_message(simdjson::dom::element payload) {
    simdjson::dom::element item = payload, nested;
    if (payload.type() != simdjson::dom::element_type::OBJECT) return false;
    if (payload["message"].get(nested) == simdjson::SUCCESS) item = nested;
    if (item.type() != simdjson::dom::element_type::OBJECT) return false;
    std::string_view role;
    if (item["role"].get(role) != simdjson::SUCCESS) return false;
    if (role == "assistant") return true;
    if (role != "user") return false;
    simdjson::dom::element content;
    if (item["content"].get(content) != simdjson::SUCCESS) return true;
    std::string_view text;
    if (content.get(text) == simdjson::SUCCESS) return !session_reader::is_codex_context(text);
    simdjson::dom::array parts;
    if (content.get(parts) != simdjson::SUCCESS) return true;
    std::string joined;
    bool first = true;
    for (auto part : parts) {
        if (part.type() != simdjson::dom::element_type::OBJECT || part["text"].get(text) != simdjson::SUCCESS) continue;
        if (!first) joined += '\n';
        joined += text;
        first = false;
    }
    return !session_reader::is_codex_context(joined);
}

bool codex_item_is_message(const nlohmann::json& payload) {
    if (!payload.is_object()) return false;
    const nlohmann::json* item = &payload;
    if (auto it = payload.find("message"); it != payload.end()) item = &*it;
    if (!item->is_object()) return false;
    auto role = string_member(*item, "role");
    if (role == "assistant") return true;
    if (role != "user") return false;
    auto content = item->find("content");
    if (content == item->end()) return true;
    if (content->is_string()) return !session_reader::is_codex_context(content->get_ref<const std::string&>());
    if (!content->is_array()) return true;
    std::string joined;
    bool first = true;
    for (const auto& part : *content) {
        if (!part.is_object()) continue;
        auto text = string_member(part, "text");
        if (!text) continue;
        if (!first) joined += '\n';
        joined += *text;
        first = false;
    }
    return !session_reader::is_codex_context(joined);
}

// `codex` selects the token rule: Claude usage blocks or Codex token_count events.
bool facts_of(simdjson::dom::element doc, bool codex, LineFacts& f) {
    simdjson::dom::object obj;
    if (doc.get(obj) != simdjson::SUCCESS) return false;
    f.timestamp = dom_string_member(obj, "timestamp");
    if (!f.timestamp) return true;
    f.type = dom_string_member(obj, "type");
    if (!codex) {
        std::string_view id;
        if (doc.at_pointer("/message/id").get(id) == simdjson::SUCCESS) f.message_id = id;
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
        if (doc.at_pointer("/payload/type").get(payload_type) == simdjson::SUCCESS && payload_type == "token_count") {
            if (doc.at_pointer("/payload/info/last_token_usage").get(usage) == simdjson::SUCCESS) {
                f.has_tokens = true;
                f.input = token_value(usage["input_tokens"]);
                f.output = token_value(usage["output_tokens"]);
                f.cache = token_value(usage["cached_input_tokens"]);
            }
            if (doc.at_pointer("/payload/info/total_token_usage").get(usage) == simdjson::SUCCESS)
                f.totals = TokenTotals{token_value(usage["input_tokens"]), token_value(usage["output_tokens"]),
                                       token_value(usage["cached_input_tokens"])};
        }
        simdjson::dom::element payload;
        if (f.type == "response_item" && doc["payload"].get(payload) == simdjson::SUCCESS)
            f.codex_message = codex_item_is_message(payload);
    }
    return true;
}

bool facts_of(const nlohmann::json& doc, bool codex, LineFacts& f) {
    if (!doc.is_object()) return false;
    f.timestamp = string_member(doc, "timestamp");
    if (!f.timestamp) return true;
    f.type = string_member(doc, "type");
    if (!codex) {
        if (auto id = json_at(doc, {"message", "id"}); id && id->is_string())
            f.message_id = id->get_ref<const std::string&>();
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
        if (payload_type && payload_type->is_string() && *payload_type == "token_count") {
            if (auto last = json_at(doc, {"payload", "info", "last_token_usage"})) {
                f.has_tokens = true;
                if (last->is_object()) {
                    f.input = token_value(*last, "input_tokens");
                    f.output = token_value(*last, "output_tokens");
                    f.cache = token_value(*last, "cached_input_tokens");
                }
            }
            if (auto total = json_at(doc, {"payload", "info", "total_token_usage"})) {
                f.totals = TokenTotals{};
                if (total->is_object())
                    f.totals = TokenTotals{token_value(*total, "input_tokens"), token_value(*total, "output_tokens"),
                                           token_value(*total, "cached_input_tokens")};
            }
        }
        if (f.type == "response_item")
            if (auto payload = json_at(doc, {"payload"})) f.codex_message = codex_item_is_message(*payload);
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
    c.message = facts.type && counts_as_message(*facts.type, codex) && (!codex || facts.codex_message);
    c.has_tokens = facts.has_tokens;
    c.totals = facts.totals;
    c.input = facts.input;
    c.output = facts.output;
    c.cache = facts.cache;
    c.message_id = facts.message_id;
    return c;
}

}  // namespace project_activity
