#include <gtest/gtest.h>

#include "util/base64.hpp"

namespace {

TEST(Base64Strict, AcceptsOnlyCanonicalStandardBase64) {
    struct Case {
        const char* text;
        std::optional<std::string> decoded;
    } cases[] = {
        {"", std::string()},
        {"aGVsbG8=", std::string("hello")},
        {"aGVsbG8h", std::string("hello!")},
        {"aGk=", std::string("hi")},
        {"aA==", std::string("h")},
        {"+/+/", std::string("\xfb\xff\xbf", 3)},
        {"AAAA", std::string("\0\0\0", 3)},
        // padding missing, extra or misplaced
        {"aGVsbG8", std::nullopt},
        {"aA=", std::nullopt},
        {"aA", std::nullopt},
        {"aGk==", std::nullopt},
        {"aA===", std::nullopt},
        {"aGk=aGk=", std::nullopt},
        {"a===", std::nullopt},
        {"====", std::nullopt},
        {"aGVsbG8h====", std::nullopt},
        // bits after the last byte must be zero
        {"aB==", std::nullopt},
        {"aGl=", std::nullopt},
        // white space, other alphabets, data URLs
        {"aGVs bG8=", std::nullopt},
        {"aGVsbG8=\n", std::nullopt},
        {" aGk=", std::nullopt},
        {"-_-_", std::nullopt},
        {"data:image/png;base64,aGk=", std::nullopt},
        {"aG*=", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(util::decode_base64_strict(c.text), c.decoded) << '"' << c.text << '"';
}

TEST(Base64Strict, RoundTripsEveryByteValue) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // Produced by `base64 -w0` from the same 256 bytes.
    std::string encoded =
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9Q"
        "UVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6Ch"
        "oqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy"
        "8/T19vf4+fr7/P3+/w==";
    EXPECT_EQ(util::decode_base64_strict(encoded), all);
}

}  // namespace
