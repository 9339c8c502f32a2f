#pragma once
// The text frames exchanged with the relay: requests to forward to the local API and the answers.
#include <optional>
#include <string>
#include <string_view>

namespace relay {

struct RelayRequest {
    std::string request_id;
    std::string method;
    std::string path;  // normalised: never empty, always begins with "/"
    std::optional<std::string> body;
};

// A frame the daemon forwards, or nothing for a frame it ignores without an answer; then `why`,
// when given, says why.
std::optional<RelayRequest> parse_request(std::string_view text, std::string* why = nullptr);

// An HTTP method token: one or more of the characters a token allows.
bool is_method_token(std::string_view method);

// The answer frame: compact JSON with its keys in order.
std::string response_frame(const std::string& request_id, unsigned status, const std::string& body);
// The answer when the local call failed: 502 with {"error": description} as body text.
std::string failure_frame(const std::string& request_id, const std::string& description);

}  // namespace relay
