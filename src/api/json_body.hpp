#pragma once
// The JSON body of a request as the routes that take one read it.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/response.hpp"

namespace api {

// Parses a request body into `out`; the 400 answer when it is not JSON or nests too deep.
std::optional<Response> parse_json_body(std::string_view text, nlohmann::json& out);

}  // namespace api
