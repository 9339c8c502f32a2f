/*
 * Runs LineReader over real descriptors and for_each_line over text in memory. The reader leaves
 * the line end in the view and hands out an unterminated rest with a status other than Line.
 * for_each_line strips "\n" or "\r\n" and passes such a rest on like any other line.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "support/daemon.hpp"
#include "util/line_reader.hpp"
#include "util/unique_fd.hpp"

namespace {

using util::LineReader;

// Lines longer than the buffer, lines across refills, the rest after the last "\n", the position
// after each line and the padding behind it.
TEST(LineReader, HandsOutEveryLineWithItsEndAndThePositionAfterIt) {
    support::TempDir dir;
    const std::string long_line = std::string(100, 'x') + "\n";
    const std::string text = "a\n\nbc\n" + long_line + "d\r\n" + "tail";
    support::write_file(dir.path() / "f", text);
    util::UniqueFd fd(::open((dir.path() / "f").c_str(), O_RDONLY));
    ASSERT_TRUE(fd);
    util::ByteBuffer buf;
    LineReader reader(fd.get(), 1000, buf, 8, 16);  // starts at file offset 1000
    std::vector<std::string> lines;
    std::vector<std::uint64_t> positions;
    std::string_view line;
    while (reader.next(line) == LineReader::Status::Line) {
        lines.emplace_back(line);
        positions.push_back(reader.position());
        ASSERT_GE(reader.readable_from(line.data()), line.size() + 16);
    }
    // The call that ended the loop still filled `line`, so a caller must look at it before calling
    // next() again.
    EXPECT_EQ(line, "tail");
    EXPECT_EQ(std::string(line.data() + line.size(), 16), std::string(16, ' '));
    EXPECT_EQ(lines, (std::vector<std::string>{"a\n", "\n", "bc\n", long_line, "d\r\n"}));
    // Offsets count the line ends: 1000 + 2 for "a\n", + 1, + 3, + 101 for the long line, + 3 for
    // "d\r\n". The last, 1110, is where "tail" starts.
    EXPECT_EQ(positions, (std::vector<std::uint64_t>{1002, 1003, 1006, 1107, 1110}));
    EXPECT_EQ(reader.next(line), LineReader::Status::End);
    EXPECT_TRUE(line.empty());
}

TEST(LineReader, AReadErrorIsReported) {
    util::ByteBuffer buf;
    // A directory opens read-only without error, but read() on it fails.
    util::UniqueFd fd(::open("/", O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(fd);
    LineReader reader(fd.get(), 0, buf, 64);
    std::string_view line;
    EXPECT_EQ(reader.next(line), LineReader::Status::Error);
}

TEST(ForEachLine, SplitsAtLineEndsWithoutTheEmptyRest) {
    struct Case {
        std::string_view text;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\n\nb\r\nc", {"a", "", "b", "c"}},
        {"a\rb\r", {"a\rb\r"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        util::for_each_line(c.text, [&](std::string_view l) { got.emplace_back(l); });
        EXPECT_EQ(got, c.lines) << c.text;
    }
    std::vector<std::string> until_b;
    // A callback that returns false ends the walk after its own line, so "c" is not reached.
    util::for_each_line("a\nb\nc\n", [&](std::string_view l) {
        until_b.emplace_back(l);
        return l != "b";
    });
    EXPECT_EQ(until_b, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
