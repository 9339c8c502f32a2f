#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "relay/forward.hpp"
#include "relay/frames.hpp"

namespace {

struct Expected {
    std::string id, method, path;
    std::optional<std::string> body;
};

TEST(RelayRequestParse, AcceptsAndIgnoresFrames) {
    struct Case {
        std::string frame;
        std::optional<Expected> expected;  // nullopt: ignored
    } cases[] = {
        {R"({"requestId":"r1","method":"GET","path":"/status"})", Expected{"r1", "GET", "/status", std::nullopt}},
        {R"({"path":"status","method":"GET","requestId":"r2"})", Expected{"r2", "GET", "/status", std::nullopt}},
        {R"({"requestId":"r","method":"GET","path":""})", Expected{"r", "GET", "/", std::nullopt}},
        {R"({"requestId":"r","method":"GET","path":"/"})", Expected{"r", "GET", "/", std::nullopt}},
        {R"({"requestId":"r","method":"GET","path":"/search?q=a%20b&limit=3"})",
         Expected{"r", "GET", "/search?q=a%20b&limit=3", std::nullopt}},
        {R"({"requestId":"r","method":"POST","path":"/tasks","body":"{\"title\":\"x\"}"})",
         Expected{"r", "POST", "/tasks", R"({"title":"x"})"}},
        {R"({"requestId":"r","method":"POST","path":"/tasks","body":""})", Expected{"r", "POST", "/tasks", ""}},
        {R"({"requestId":"r","method":"GET","path":"/status","body":null})", Expected{"r", "GET", "/status", std::nullopt}},
        // Other keys are the relay's own, whatever they hold or repeat.
        {R"({"type":"http_request","requestId":"r","method":"GET","path":"/status","x":{"a":[1,{"b":2}]},"x":1})",
         Expected{"r", "GET", "/status", std::nullopt}},
        {R"({"requestId":"r","method":"GET","path":"/","headers":{"requestId":"inner","requestId":"twice"}})",
         Expected{"r", "GET", "/", std::nullopt}},
        // Methods are used as written; extension tokens are fine.
        {R"({"requestId":"r","method":"get","path":"/status"})", Expected{"r", "get", "/status", std::nullopt}},
        {R"({"requestId":"r","method":"M-SEARCH!","path":"/"})", Expected{"r", "M-SEARCH!", "/", std::nullopt}},
        {" \n{\"requestId\":\"r\",\"method\":\"GET\",\"path\":\"/\"}\n ", Expected{"r", "GET", "/", std::nullopt}},

        {R"({"method":"GET","path":"/status"})", std::nullopt},
        {R"({"requestId":"r","path":"/status"})", std::nullopt},
        {R"({"requestId":"r","method":"GET"})", std::nullopt},
        {R"({"requestId":"","method":"GET","path":"/status"})", std::nullopt},
        {R"({"requestId":"r","method":"","path":"/status"})", std::nullopt},
        {R"({"requestId":"r","method":"GE T","path":"/status"})", std::nullopt},
        {R"({"requestId":"r","method":"GET\n","path":"/status"})", std::nullopt},
        {R"({"requestId":"r","method":"GÉT","path":"/status"})", std::nullopt},
        {R"({"requestId":"r","method":"GET","path":"//status"})", std::nullopt},
        {R"({"requestId":"r","method":"GET","path":"//"})", std::nullopt},
        {R"({"requestId":"r","requestId":"s","method":"GET","path":"/"})", std::nullopt},
        {R"({"requestId":"r","method":"GET","path":"/","path":"/"})", std::nullopt},
        {R"({"requestId":"r","method":"GET","path":"/","body":null,"body":"x"})", std::nullopt},
        {R"({"requestId":"r","method":"POST","path":"/tasks","body":{"title":"x"}})", std::nullopt},
        {R"({"requestId":"r","method":"POST","path":"/tasks","body":1})", std::nullopt},
        {R"({"requestId":1,"method":"GET","path":"/"})", std::nullopt},
        {R"({"requestId":null,"method":"GET","path":"/"})", std::nullopt},
        {R"({"requestId":"r","method":["GET"],"path":"/"})", std::nullopt},
        {R"({"requestId":"r","method":"GET","path":null})", std::nullopt},
        {R"([{"requestId":"r","method":"GET","path":"/"}])", std::nullopt},
        {R"("text")", std::nullopt},
        {"", std::nullopt},
        {"not json", std::nullopt},
        {R"({"requestId":"r","method":"GET","path":"/"} trailing)", std::nullopt},
        {R"({"requestId":"r","method":"GET","path":"/")", std::nullopt},
        {"{\"requestId\":\"r\xff\",\"method\":\"GET\",\"path\":\"/\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = relay::parse_request(c.frame);
        if (!c.expected) {
            EXPECT_FALSE(got) << c.frame;
            continue;
        }
        ASSERT_TRUE(got) << c.frame;
        EXPECT_EQ(got->request_id, c.expected->id) << c.frame;
        EXPECT_EQ(got->method, c.expected->method) << c.frame;
        EXPECT_EQ(got->path, c.expected->path) << c.frame;
        EXPECT_EQ(got->body, c.expected->body) << c.frame;
    }
}

TEST(RelayRequestParse, SurvivesDeepNestingAndHugeFrames) {
    std::string deep = R"({"requestId":"r","method":"GET","path":"/","x":)" + std::string(1'000'000, '[') +
                       std::string(1'000'000, ']') + "}";
    auto got = relay::parse_request(deep);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->path, "/");
    EXPECT_FALSE(relay::parse_request(std::string(1'000'000, '{')));
    std::string big(8 * 1024 * 1024, 'a');
    auto with_body = relay::parse_request(R"({"requestId":"r","method":"POST","path":"/t","body":")" + big + "\"}");
    ASSERT_TRUE(with_body);
    EXPECT_EQ(with_body->body->size(), big.size());
}

TEST(RelayResponseFrame, IsCompactWithSortedKeys) {
    EXPECT_EQ(relay::response_frame("r1", 200, R"({"status":"ok"})"),
              R"({"body":"{\"status\":\"ok\"}","requestId":"r1","status":200,"type":"http_response"})");
    EXPECT_EQ(relay::response_frame("é\"", 404, "a\nb\x01/"),
              "{\"body\":\"a\\nb\\u0001/\",\"requestId\":\"é\\\"\",\"status\":404,\"type\":\"http_response\"}");
    EXPECT_EQ(relay::failure_frame("r2", "error sending request: \"refused\""),
              R"({"body":"{\"error\":\"error sending request: \\\"refused\\\"\"}","requestId":"r2","status":502,"type":"http_response"})");
}

TEST(LoopbackTarget, EscapesWhatATargetCannotHold) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/status", "/status"},
        {"/search?q=a b&limit=2", "/search?q=a%20b&limit=2"},
        {"/search?q=%41%zz%", "/search?q=%41%25zz%25"},
        {"/s?q=\"<>{}|\\^`", "/s?q=%22%3C%3E%7B%7D%7C%5C%5E%60"},
        {"/s?q=é\x01", "/s?q=%C3%A9%01"},
        {"/status#frag", "/status"},
    };
    for (const auto& c : cases) {
        auto got = relay::encode_target(c.in);
        ASSERT_TRUE(got) << c.in;
        EXPECT_EQ(*got, c.out) << c.in;
    }
}

}  // namespace
