#pragma once
// Typed reading of request inputs with the framework's rejection answers
// (422 for a body that does not fit its record, 400 for a query string that does not fit).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/response.hpp"

namespace api {

// Reads members of a JSON body object; the first misfit becomes the 422 rejection.
class BodyReader {
public:
    BodyReader(const nlohmann::json& body, std::string_view record_name);

    std::optional<std::string> optional_string(std::string_view key);
    std::string required_string(std::string_view key);

    // The rejection for the first misfit, if any.
    const std::optional<Response>& rejection() const { return rejection_; }

private:
    void reject(std::string_view path, const std::string& reason);
    const nlohmann::json& body_;
    std::optional<Response> rejection_;
};

// serde-style description of a JSON value's type, e.g. "integer `5`", "sequence".
std::string describe_json_type(const nlohmann::json& v);

// Splits a query string into decoded name/value pairs (later duplicates overwrite earlier).
// Returns nullopt when a name or value is not valid UTF-8 after decoding.
std::optional<std::map<std::string, std::string>> parse_query(std::string_view query);

// The raw name=value pairs of a query string in order, empty pairs skipped (a pair without "="
// has an empty value). Nothing is decoded.
std::vector<std::pair<std::string_view, std::string_view>> query_pairs(std::string_view query);
Response query_rejection(std::string_view reason);

// Percent-decodes a path segment ('+' stays '+').
std::string percent_decode(std::string_view s, bool plus_as_space = false);

}  // namespace api
