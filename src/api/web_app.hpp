#pragma once
// The web client: GET /app (the page) and its assets below /app/, served without the token.
// Everything the page asks of the API still carries the token.
#include <optional>
#include <string>

#include "api/router.hpp"

namespace api {

// The answer for a request of the page or one of its assets; nullopt for any other request.
std::optional<Response> serve_web_app(const RequestHead& head);

// The daemon's certificate authority, for a phone to trust once: GET /app/ca.crt (PEM) and
// GET /app/ca.mobileconfig (an iOS profile); nullopt for any other request. Neither holds a secret.
std::optional<Response> serve_authority(const RequestHead& head, const std::string& ca_cert_pem,
                                        const std::string& mobileconfig);

}  // namespace api
