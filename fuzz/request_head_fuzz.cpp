// A request head as the server takes it: the block up to the first blank line through the
// server's parser, the Authorization value it keeps as sent, and the token check.
#include <string>

#include <boost/beast/http.hpp>

#include "api/auth.hpp"
#include "fuzz_check.hpp"
#include "http/request_head.hpp"

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// Runs of spaces and tabs as one space, none at the ends: the parser trims the value and may
// keep a fold's white space as it was.
std::string words(std::string_view s) {
    std::string out;
    bool gap = false;
    for (char c : s) {
        if (c == ' ' || c == '\t') {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += ' ';
        gap = false;
        out += c;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = fuzz_text(data, size);
    auto end = input.find("\r\n\r\n");
    if (end == std::string_view::npos) return 0;  // the server waits for more bytes
    auto block = input.substr(0, end + 4);

    http_server::RequestParser parser;
    parser.header_limit(64 * 1024 + 4);
    parser.body_limit(boost::none);
    boost::beast::error_code ec;
    parser.feed(boost::asio::buffer(block.data(), block.size()), ec);
    if (ec || !parser.is_header_done()) return 0;

    const auto& authorization = parser.authorization();
    AppState state;
    state.auth_token = std::string(kToken);
    auto refused = api::require_auth(state, authorization ? std::optional<std::string_view>(*authorization) : std::nullopt);
    bool exact = authorization && *authorization == "Bearer " + std::string(kToken);
    FUZZ_CHECK(refused.has_value() != exact);
    if (refused) FUZZ_CHECK(refused->status == 401);

    auto& req = parser.get();
    // The value kept as sent and the parsed field must be the same first Authorization.
    auto field = req.find(http::field::authorization);
    FUZZ_CHECK((field != req.end()) == authorization.has_value());
    if (authorization) FUZZ_CHECK(words(*authorization) == words(field->value()));
    (void)req.keep_alive();
    (void)parser.content_length();
    (void)parser.chunked();
    return 0;
}
