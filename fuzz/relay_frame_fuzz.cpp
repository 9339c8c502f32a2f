// Relay request frames: a frame the reader accepts must say the same to a whole-document parse,
// and its answer frame must carry the request id back unchanged.
#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "relay/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz_text(data, size);
    auto request = relay::parse_request(text);
    if (!request) return 0;
    FUZZ_CHECK(!request->request_id.empty());
    FUZZ_CHECK(relay::is_method_token(request->method));
    FUZZ_CHECK(request->path.starts_with('/') && !request->path.starts_with("//"));

    auto whole = nlohmann::json::parse(text, nullptr, false);
    FUZZ_CHECK(!whole.is_discarded() && whole.is_object());
    FUZZ_CHECK(whole["requestId"] == request->request_id);
    FUZZ_CHECK(whole["method"] == request->method);
    std::string path = whole["path"].get<std::string>();
    FUZZ_CHECK(request->path == path || request->path == "/" + path);
    if (request->body) FUZZ_CHECK(whole["body"] == *request->body);
    else FUZZ_CHECK(!whole.contains("body") || whole["body"].is_null());

    auto answer = nlohmann::json::parse(relay::response_frame(request->request_id, 200, request->path));
    FUZZ_CHECK(answer["requestId"] == request->request_id && answer["body"] == request->path);
    auto failure = nlohmann::json::parse(relay::failure_frame(request->request_id, request->method));
    FUZZ_CHECK(failure["status"] == 502);
    return 0;
}
