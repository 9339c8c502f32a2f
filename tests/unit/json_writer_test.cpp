/*
 * Checks that append_json_string writes the same bytes as nlohmann's dump() for valid UTF-8, and
 * spells out the result for a bad byte and an empty optional.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/json_writer.hpp"

namespace {

TEST(JsonWriter, MatchesTheGeneralSerialiser) {
    const std::string cases[] = {
        "", "plain", "quote \" and backslash \\", "line\nbreak\r\ttab\b\f", std::string("nul\0byte", 8),
        "\x01\x1f\x7f", "caf\xc3\xa9 \xf0\x9f\x98\x80", "/slash/",
    };
    for (const auto& c : cases) {
        std::string out;
        util::append_json_string(out, c);
        EXPECT_EQ(out, nlohmann::json(c).dump()) << c;
    }
    std::string out;
    // dump() throws on invalid UTF-8 by default, so this result is written by hand: U+FFFD
    // replaces the bad byte.
    util::append_json_string(out, std::string("bad \xff byte"));
    EXPECT_EQ(out, "\"bad \xef\xbf\xbd byte\"");
    out.clear();
    util::append_json_string(out, std::optional<std::string>{});
    EXPECT_EQ(out, "null");
}

}  // namespace
