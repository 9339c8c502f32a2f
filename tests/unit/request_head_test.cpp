#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/request_head.hpp"

namespace {

TEST(RequestParser, FirstAuthorizationValueAsSent) {
    struct Case {
        std::string lines;  // header lines after the request line
        std::optional<std::string> value;
    } cases[] = {
        {"Host: x\r\nAuthorization: Bearer t\r\n", "Bearer t"},
        {"authorization:\t  Bearer t  \r\n", "Bearer t  "},
        {"AUTHORIZATION: Bearer a\r\nAuthorization: Bearer b\r\n", "Bearer a"},
        {"X-Authorization: Bearer t\r\nAuthorization : Bearer t\r\n", std::nullopt},
        {"Host: x\r\n", std::nullopt},
        // A folded value is one value: the token check must not see only its first line.
        {"Authorization: Bearer t\r\n\textra\r\nHost: x\r\n", "Bearer t \textra"},
        {"Authorization: Bearer t\r\n \r\n", "Bearer t  "},
        {"Host: x\r\n\tAuthorization: Bearer t\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string block = "GET /status HTTP/1.1\r\n" + c.lines + "\r\n";
        http_server::RequestParser parser;
        boost::beast::error_code ec;
        parser.feed(boost::asio::buffer(block), ec);
        EXPECT_EQ(parser.authorization(), c.value) << c.lines;
    }
}

}  // namespace
