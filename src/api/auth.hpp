#pragma once
// The pairing token: its file, and the check in front of every route.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "api/response.hpp"
#include "app_state.hpp"
#include "util/result.hpp"

namespace api {

// Reads the token from <data_dir>/pairing-token, or makes and writes a new one when the file
// has no usable value. The file is created owner-only from the start.
util::Result<std::string> load_or_create_auth_token(const std::filesystem::path& data_dir);

// Authentication layer: nullopt passes the request on, otherwise the 401 answer.
// `authorization` is the first value of the header as sent, if any.
std::optional<Response> require_auth(const AppState& state, std::optional<std::string_view> authorization);

}  // namespace api
