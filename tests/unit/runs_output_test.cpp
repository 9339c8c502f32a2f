// The tail kept of a run's output: the last bytes, cut only between characters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runs.hpp"

namespace {

TEST(RunOutputTail, KeepsTheLastBytesAsWholeCharacters) {
    const std::string e_acute = "\xc3\xa9";      // 2 bytes
    const std::string emoji = "\xf0\x9f\x99\x82";  // 4 bytes
    struct Case {
        std::string what;
        std::vector<std::string> pieces;
        std::string kept;
    } cases[] = {
        {"under the limit, as it came", {"ab", "c\n", "d"}, "abc\nd"},
        {"a byte that is no UTF-8 is replaced, not dropped", {"a\xff" "b"}, "a\xef\xbf\xbd" "b"},
        {"a lone continuation byte at the start of an uncut text stays visible", {"\x80" "ab"}, "\xef\xbf\xbd" "ab"},
        {"small pieces past twice the limit", {"0123", "4567", "89ab", "cdef", "ghij"}, "cdefghij"},
        {"one piece longer than the limit", {"0123456789abcdef"}, "89abcdef"},
        {"a two-byte character cut in half goes", {"xxxxxxx" + e_acute + "1234567"}, "1234567"},
        {"a four-byte character cut goes whole", {"x" + emoji + "12345", "67"}, "1234567"},
        {"a character ending at the cut stays", {"xxxx", e_acute + "123456"}, e_acute + "123456"},
    };
    for (const auto& c : cases) {
        runs::OutputTail tail(8);
        for (const auto& p : c.pieces) tail.append(p);
        EXPECT_EQ(tail.text(), c.kept) << c.what;
    }
}

}  // namespace
