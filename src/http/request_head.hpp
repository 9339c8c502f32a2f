#pragma once
// What the server reads from a request head before the HTTP parser sees it.
#include <optional>
#include <string>
#include <string_view>

namespace http_server {

// ASCII letters compared without case, as header names and codings are.
bool iequals_ascii(std::string_view a, std::string_view b);

// The first authorization value of a raw header block (request line and header lines, each ended
// by CRLF), leading white space removed and trailing white space kept: the token check must see
// the value exactly as the client sent it.
std::optional<std::string> raw_authorization(std::string_view block);

}  // namespace http_server
