#pragma once
// The web client: GET /app (the page) and its assets below /app/, served without the token.
// Everything the page asks of the API still carries the token.
#include <optional>

#include "api/router.hpp"

namespace api {

// The answer for a request of the page or one of its assets; nullopt for any other request.
std::optional<Response> serve_web_app(const RequestHead& head);

}  // namespace api
