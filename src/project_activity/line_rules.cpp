#include "project_activity/line_rules.hpp"

#include <set>
#include <string>
#include <vector>

namespace project_activity {

using std::chrono::sys_days;
using agents::usage::Facts;
using agents::usage::Field;
using agents::usage::Kind;
using agents::usage::Value;

namespace {

// Both documents, read the same way: D is simdjson's element or nlohmann's json.
struct DomDoc {
    using Node = simdjson::dom::element;
    static bool object(Node n) { return n.type() == simdjson::dom::element_type::OBJECT; }
    static std::optional<std::string_view> string(Node n) {
        std::string_view s;
        if (n.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
        return s;
    }
    // Only an integer from 0 to 2^64-1 counts.
    static std::uint64_t count(Node n) {
        switch (n.type()) {
            case simdjson::dom::element_type::UINT64: return n.get_uint64().value_unsafe();
            case simdjson::dom::element_type::INT64: {
                auto i = n.get_int64().value_unsafe();
                return i < 0 ? 0 : static_cast<std::uint64_t>(i);
            }
            default: return 0;
        }
    }
    template <typename F>
    static void members(Node n, F&& f) {
        simdjson::dom::object obj;
        if (n.get_object().get(obj) != simdjson::SUCCESS) return;
        for (auto field : obj) f(field.key, field.value);
    }
    template <typename F>
    static bool array(Node n, F&& f) {
        simdjson::dom::array arr;
        if (n.get_array().get(arr) != simdjson::SUCCESS) return false;
        for (auto item : arr) f(item);
        return true;
    }
};

struct JsonDoc {
    using Node = const nlohmann::json&;
    static bool object(Node n) { return n.is_object(); }
    static std::optional<std::string_view> string(Node n) {
        if (!n.is_string()) return std::nullopt;
        return std::string_view(n.get_ref<const std::string&>());
    }
    static std::uint64_t count(Node n) {
        if (n.is_number_unsigned()) return n.get<std::uint64_t>();
        if (n.is_number_integer()) {
            auto i = n.get<std::int64_t>();
            return i < 0 ? 0 : static_cast<std::uint64_t>(i);
        }
        return 0;
    }
    template <typename F>
    static void members(Node n, F&& f) {
        for (const auto& [key, value] : n.items()) f(std::string_view(key), value);
    }
    template <typename F>
    static bool array(Node n, F&& f) {
        if (!n.is_array()) return false;
        for (const auto& item : n) f(item);
        return true;
    }
};

template <typename D>
void read_object(typename D::Node node, std::span<const Field> fields, sys_days window_start, Facts& facts,
                 std::size_t& texts) {
    std::uint32_t seen = 0;
    D::members(node, [&](std::string_view key, typename D::Node value) {
        const Field* field = agents::usage::match(fields, key, seen);
        if (!field) return;
        Value& v = facts.slot[field->slot];
        v.present = true;
        switch (field->kind) {
            case Kind::Time:
                if (auto s = D::string(value)) facts.time = time_in_window(*s, window_start);
                break;
            case Kind::Object:
                v.is_object = D::object(value);
                if (v.is_object) read_object<D>(value, agents::usage::members_of(*field), window_start, facts, texts);
                break;
            case Kind::String:
                if (auto s = D::string(value)) {
                    v.is_string = true;
                    v.string = *s;
                }
                break;
            case Kind::Count: v.count = D::count(value); break;
            case Kind::Text: {
                if (auto s = D::string(value)) {
                    v.is_string = true;
                    v.string = *s;
                    break;
                }
                if (texts >= facts.joined.size()) break;
                std::string& joined = facts.joined[texts];
                bool first = true;
                v.is_string = D::array(value, [&](typename D::Node part) {
                    if (!D::object(part)) return;
                    std::uint32_t part_seen = 0;
                    static constexpr Field kText[] = {{"text", Kind::Text, 0}};
                    D::members(part, [&](std::string_view name, typename D::Node text) {
                        if (!agents::usage::match(kText, name, part_seen)) return;
                        auto s = D::string(text);
                        if (!s) return;
                        if (!first) joined += '\n';
                        joined += *s;
                        first = false;
                    });
                });
                if (v.is_string) v.string = facts.joined[texts++];
                break;
            }
        }
    });
}

template <typename D>
bool read_document(typename D::Node doc, std::span<const Field> fields, sys_days window_start, Facts& facts) {
    if (!D::object(doc)) return false;
    std::size_t texts = 0;
    read_object<D>(doc, fields, window_start, facts, texts);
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

bool read_fields(simdjson::dom::parser& parser, nlohmann::json& fallback, std::string_view line,
                 std::span<const Field> fields, sys_days window_start, Facts& facts) {
    simdjson::dom::element doc;
    auto error = parser.parse(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), false).get(doc);
    if (error == simdjson::SUCCESS) return read_document<DomDoc>(doc, fields, window_start, facts);
    // Numbers beyond 64 bits are valid JSON that this parser refuses; they count as 0.
    fallback = parse_keeping_first(line);
    if (fallback.is_discarded()) return false;
    return read_document<JsonDoc>(fallback, fields, window_start, facts);
}

std::optional<LineCount> count_parsed(simdjson::dom::parser& parser, std::string_view line,
                                      const agents::usage::Rules& rules, sys_days window_start) {
    Facts facts;
    nlohmann::json fallback;
    if (!read_fields(parser, fallback, line, rules.fields, window_start, facts) || !facts.time) return std::nullopt;
    LineCount c;
    c.ts = *facts.time;
    if (!rules.count(facts, c)) return std::nullopt;
    if (!c.has_tokens) c.input = c.output = c.cache = 0;
    return c;
}

}  // namespace project_activity
