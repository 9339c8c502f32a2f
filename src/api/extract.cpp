#include "api/extract.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace api {

std::string describe_json_type(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<long long>());
        case nlohmann::json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<unsigned long long>());
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

BodyReader::BodyReader(const nlohmann::json& body, std::string_view record_name) : body_(body) {
    if (!body_.is_object())
        reject("", fmt::format("invalid type: {}, expected struct {}", describe_json_type(body_), record_name));
}

void BodyReader::reject(std::string_view path, const std::string& reason) {
    if (rejection_) return;
    std::string text = "Failed to deserialize the JSON body into the target type: ";
    if (!path.empty()) {
        text += path;
        text += ": ";
    }
    text += reason;
    rejection_ = text_response(422, std::move(text));
}

std::optional<std::string> BodyReader::optional_string(std::string_view key) {
    if (rejection_ || !body_.is_object()) return std::nullopt;
    auto it = body_.find(key);
    if (it == body_.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        reject(key, fmt::format("invalid type: {}, expected a string", describe_json_type(*it)));
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::string BodyReader::required_string(std::string_view key) {
    if (rejection_ || !body_.is_object()) return {};
    auto it = body_.find(key);
    if (it == body_.end()) {
        reject("", fmt::format("missing field `{}`", key));
        return {};
    }
    if (!it->is_string()) {
        reject(key, fmt::format("invalid type: {}, expected a string", describe_json_type(*it)));
        return {};
    }
    return it->get<std::string>();
}

std::string percent_decode(std::string_view s, bool plus_as_space) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else if (plus_as_space && s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::pair<std::string_view, std::string_view>> query_pairs(std::string_view query) {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        out.emplace_back(pair.substr(0, eq), eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    }
    return out;
}

std::optional<std::map<std::string, std::string>> parse_query(std::string_view query) {
    std::map<std::string, std::string> out;
    for (auto [raw_name, raw_value] : query_pairs(query)) {
        std::string name = percent_decode(raw_name, true);
        std::string value = percent_decode(raw_value, true);
        if (!util::is_valid_utf8(name) || !util::is_valid_utf8(value)) return std::nullopt;
        out[std::move(name)] = std::move(value);
    }
    return out;
}

Response query_rejection(std::string_view reason) {
    return text_response(400, fmt::format("Failed to deserialize query string: {}", reason));
}

}  // namespace api
