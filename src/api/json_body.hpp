#pragma once
// The JSON body of a request as the routes that take one read it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/response.hpp"

namespace api {

// Parses a request body into `out`; the 400 answer when it is not JSON or nests too deep. Only the
// top-level `members` are kept (all when empty), and nested containers only as their type, except
// a member named "<name>{}" in `members`, kept whole.
std::optional<Response> parse_json_body(std::string_view text, nlohmann::json& out,
                                        const std::vector<std::string>& members = {});

}  // namespace api
