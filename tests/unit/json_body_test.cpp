#include <gtest/gtest.h>

#include <string>

#include "api/json_body.hpp"

namespace {

TEST(JsonBody, ParsesOrAnswers400) {
    struct Case {
        std::string body;
        unsigned status;  // 0: parsed
        std::string answer;
    } cases[] = {
        {R"({"title":"x","n":1.5e300})", 0, ""},
        {"{\"title\":", 400, "Failed to parse the request body as JSON: syntax error while parsing value - unexpected "
                             "end of input; expected '[', '{', or a literal at line 1 column 10"},
        // Too large for a double: once an exception that ended the connection without an answer.
        {R"({"title":1e400})", 400,
         "Failed to parse the request body as JSON: number out of range at line 1 column 14"},
        {"[\n -123456789012345678901234567890e300]", 400,
         "Failed to parse the request body as JSON: number out of range at line 2 column 36"},
        // The parser stops at a NUL byte: what follows must not slip through unread.
        {std::string("{\"title\":\"x\"}\0junk", 18), 400,
         "Failed to parse the request body as JSON: syntax error while parsing value - unexpected NUL byte; "
         "expected end of input at line 1 column 14"},
    };
    for (const auto& c : cases) {
        nlohmann::json out;
        auto rejected = api::parse_json_body(c.body, out);
        if (c.status == 0) {
            EXPECT_FALSE(rejected) << c.body;
            EXPECT_TRUE(out.is_object()) << c.body;
            continue;
        }
        ASSERT_TRUE(rejected) << c.body;
        EXPECT_EQ(rejected->status, c.status) << c.body;
        EXPECT_EQ(rejected->body, c.answer) << c.body;
    }
}

// Only the named members are kept; nested records only when named "<name>{}", and then whole.
TEST(JsonBody, KeepsTheNamedMembers) {
    nlohmann::json out;
    auto rejected = api::parse_json_body(
        R"({"endpoint":"e","keys":{"p256dh":"p","deep":{"a":[1,{"b":2}]}},"tags":["x"],"events":["y"],"other":{"c":1}})",
        out, {"endpoint", "keys{}", "tags"});
    ASSERT_FALSE(rejected);
    EXPECT_EQ(out, nlohmann::json::parse(R"({"endpoint":"e","keys":{"p256dh":"p","deep":{"a":[1,{"b":2}]}},"tags":[]})"));
}

}  // namespace
