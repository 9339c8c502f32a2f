#pragma once
// What a handler answers, and the shared ways of building it.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace api {

// Writes one piece of a streamed body; false once the client is gone.
using StreamWrite = std::function<boost::asio::awaitable<bool>(std::string_view)>;
// A body written piece by piece for as long as it runs; the connection closes after it.
using StreamBody = std::function<boost::asio::awaitable<void>(const StreamWrite&)>;

struct Response {
    unsigned status = 200;
    std::string_view content_type;  // a constant; empty: no content-type header
    std::string body;
    std::vector<std::pair<std::string_view, std::string>> headers;  // names are constants
    // A body kept by a cache and shared with it, sent instead of `body` when set.
    std::shared_ptr<const std::string> shared_body;

    // Set for a streamed answer (no length; `body` unused).
    StreamBody stream;

    std::string_view body_view() const { return shared_body ? std::string_view(*shared_body) : body; }
};

// Compact JSON; invalid UTF-8 in texts is replaced rather than failing the answer.
std::string dump_json(const nlohmann::json& value);
Response json_response(unsigned status, const nlohmann::json& value);
// A 200 answer with a JSON body kept serialised elsewhere.
Response shared_json_response(std::shared_ptr<const std::string> body);
// A failure a handler reports itself: {"error": text}.
Response error_response(unsigned status, std::string_view text);
// A framework answer: plain text (or empty).
Response text_response(unsigned status, std::string body);

}  // namespace api
